/*
 * Feeds the streaming detector one chunk at a time and checks which speech start and end events it
 * reports, in which chunk and at which sample. The fake model returns the probability each case
 * asks for, so cases can sit right on a threshold. The state returned by one call is the input of
 * the next: it holds the sample count and the model state, so a chunk's events depend on the
 * chunks before it. Further tests cover the rounding of times and the arguments that are refused.
 */
#include "Norvox/VAD/VadError.hpp"
#include "tests/Norvox/VAD/VadFixture.hpp"

#include <gmock/gmock.h>

namespace norvox {
namespace {

using Kind = VadStreamEvent::Kind;
using Parameters = VadSegmentationConfig::Parameters;
using vadtest::runOf;

struct Event {
    std::size_t chunk; // index of the chunk that reported it
    Kind kind;
    std::int64_t sampleIndex;
    friend bool operator==(const Event&, const Event&) = default;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Event; without it a failed comparison would print raw bytes.
void PrintTo(const Event& event, std::ostream* out) {
    *out << "{chunk " << event.chunk << (event.kind == Kind::speechStart ? " start " : " end ") << event.sampleIndex
         << "}";
}

class StreamingEventsTest : public vadtest::VadTest {
protected:
    // Feeds one 4096-sample chunk per probability and collects the events.
    std::vector<Event> events(VadManager& vad, const std::vector<float>& probabilities,
                              const VadSegmentationConfig& config) {
        std::vector<Event> seen;
        auto state = vad.makeStreamState();
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            // Seconds are switched off here, so the resolution of 0 plays no part and an event
            // carries only its sample index.
            const auto result =
                vad.processStreamingChunk(testsupport::vad::chunksScoring({probabilities[i]}), state, config, false, 0);
            EXPECT_EQ(result.probability, probabilities[i]);
            if (result.event) {
                EXPECT_EQ(result.event->time, std::nullopt);
                EXPECT_EQ(result.event->isStart(), result.event->kind == Kind::speechStart);
                EXPECT_EQ(result.event->isEnd(), result.event->kind == Kind::speechEnd);
                seen.push_back({i, result.event->kind, result.event->sampleIndex});
            }
            // Without handing the state on, each chunk would count as the first one: positions
            // would begin at 0 again and no silence could add up over several chunks.
            state = result.state;
        }
        return seen;
    }
};

TEST_F(StreamingEventsTest, ReportsSpeechStartAndEnd) {
    // Sets the release threshold directly. The onset then follows 0.15 above it and not the base
    // of 0.85: release 0.5 gives onset 0.65, while 0.95 would give 1.10 and is capped at 1.0.
    const auto release = [](std::optional<float> negative) {
        Parameters parameters;
        parameters.negativeThreshold = negative;
        return VadSegmentationConfig(parameters);
    };
    Parameters noSilence;
    // With no minimum, the first silent chunk ends the speech at once. In the case below the end
    // at 4096 + 1600 = 5696 still precedes the next start at 8192 - 1600 = 6592.
    noSilence.minSilenceDuration = 0;
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        VadSegmentationConfig config;
        float baseThreshold;
        std::vector<Event> events;
    };
    const VadSegmentationConfig defaults;
    // By default the release lies 0.15 below the base, so 0.85 gives 0.70; base 0.1 would fall
    // below zero and uses 0.01. An end is placed 1600 samples after the start of the first silent
    // chunk, however late it is reported. A start is moved back by 1600 but not below sample 0.
    const std::vector<Case> cases{
        // Silence timed 0, 4096, 8192, then 12288 from the end of the first silent chunk.
        {"end at the fourth silent chunk",
         runOf(2, 0.9f, runOf(4, 0.69f)),
         defaults,
         0.85f,
         {{0, Kind::speechStart, 0}, {5, Kind::speechEnd, 8192 + 1600}}},
        {"release itself is no silence",
         runOf(2, 0.9f, runOf(4, 0.70000005f)),
         defaults,
         0.85f,
         {{0, Kind::speechStart, 0}}},
        {"0.75 keeps the timer running",
         {0.9f, 0.1f, 0.75f, 0.1f, 0.1f},
         defaults,
         0.85f,
         {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 4096 + 1600}}},
        {"0.85 restarts it",
         {0.9f, 0.1f, 0.85f, 0.1f, 0.1f, 0.1f, 0.1f},
         defaults,
         0.85f,
         {{0, Kind::speechStart, 0}, {6, Kind::speechEnd, 3 * 4096 + 1600}}},
        {"start moved back by the padding", {0.1f, 0.1f, 0.9f}, defaults, 0.85f, {{2, Kind::speechStart, 8192 - 1600}}},
        {"no minimum silence",
         {0.9f, 0.1f, 0.9f},
         VadSegmentationConfig(noSilence),
         0.85f,
         {{0, Kind::speechStart, 0}, {1, Kind::speechEnd, 4096 + 1600}, {2, Kind::speechStart, 8192 - 1600}}},
        {"release 0.5: onset 0.65", {0.64f, 0.66f}, release(0.5f), 0.85f, {{1, Kind::speechStart, 4096 - 1600}}},
        {"release 0.95: onset 1.0", {0.99f, 1.0f}, release(0.95f), 0.85f, {{1, Kind::speechStart, 4096 - 1600}}},
        {"base 0.1: release 0.01",
         runOf(1, 0.2f, runOf(4, 0.005f)),
         defaults,
         0.1f,
         {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 4096 + 1600}}},
        {"base 0.1: 0.02 is no silence", runOf(1, 0.2f, runOf(4, 0.02f)), defaults, 0.1f, {{0, Kind::speechStart, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadConfig config;
        config.defaultThreshold = c.baseThreshold;
        // The base threshold belongs to the detector's configuration, so each case needs a
        // detector of its own.
        const auto vad = detector({}, config);
        EXPECT_EQ(events(*vad, c.probabilities, c.config), c.events);
    }
}

TEST_F(StreamingEventsTest, CountsRealSamplesAndRoundsTimes) {
    struct Case {
        std::size_t silentLength; // samples of the silent chunk before speech
        int resolution;
        std::int64_t position;
        double time;
    };
    const auto vad = detector();
    // Speech starts 1600 samples before its chunk: 9600 - 1600 = 8000, which is 0.5 s at 16 kHz.
    // Halves round away from zero, so 0.5 becomes 1.0 with no decimals and 0.25 becomes 0.3 with
    // one.
    for (const auto& c :
         std::vector<Case>{{9600, 1, 8000, 0.5}, {9600, 0, 8000, 1.0}, {3200, 0, 1600, 0.0}, {5600, 1, 4000, 0.3}}) {
        SCOPED_TRACE(c.silentLength);
        const auto silent = vad->processStreamingChunk(std::vector<float>(c.silentLength, 0.1f), vad->makeStreamState(),
                                                       {}, true, c.resolution);
        // The count follows the real length, both for 9600 samples, more than the 4096 the model
        // takes, and for 3200, which are fewer.
        EXPECT_EQ(silent.state.processedSamples, static_cast<std::int64_t>(c.silentLength));
        EXPECT_FALSE(silent.event);
        const auto speech =
            vad->processStreamingChunk(testsupport::vad::chunksScoring({0.9f}), silent.state, {}, true, c.resolution);
        ASSERT_TRUE(speech.event);
        EXPECT_EQ(speech.event->sampleIndex, c.position);
        EXPECT_EQ(speech.event->time, c.time);
        EXPECT_EQ(speech.state.processedSamples, static_cast<std::int64_t>(c.silentLength) + 4096);
        EXPECT_EQ(speech.state.modelState.hiddenState[0], 2.0f); // the model state is carried
    }
}

TEST_F(StreamingEventsTest, RefusesWhatItCannotUseAndKeepsTheCallersState) {
    const auto vad = detector();
    const auto chunk = testsupport::vad::chunksScoring({0.9f});
    const auto state = vad->makeStreamState();
    EXPECT_THROW(vad->processStreamingChunk(chunk, state, {}, true, -1), std::invalid_argument);
    EXPECT_THROW(vad->processStreamingChunk(chunk, state, {}, true, 16), std::invalid_argument);
    // The resolution is checked only when seconds are requested, so even 400 passes here.
    EXPECT_NO_THROW(vad->processStreamingChunk(chunk, state, {}, false, 400)); // unused without seconds
    auto broken = state;
    broken.processedSamples = -1;
    EXPECT_THROW(vad->processStreamingChunk(chunk, broken, {}, false, 0), std::invalid_argument);
    broken = state;
    // Adding the chunk's 4096 samples to the largest 64-bit value would overflow, so the call has
    // to refuse the state before counting.
    broken.processedSamples = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(vad->processStreamingChunk(chunk, broken, {}, false, 0), std::invalid_argument);

    VadManager empty(VadConfig::defaultValue(), nullptr);
    EXPECT_THROW(empty.processStreamingChunk(chunk, state, {}, false, 0), VadError);
}

} // namespace
} // namespace norvox

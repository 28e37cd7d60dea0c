// Thirty minutes of live audio through the 320 ms unified engine on near-free fake models, with
// a rescorer that finds nothing, fed in one-second buffers as a microphone would. The engine must
// keep only the audio future windows need: "max kept samples" against "window + input" (one
// window plus the newest second), "max vocab samples" against the 15 s segment plus a window.
// "window ratio" is the mean time per window in minute 30 over minute 1 and should stay near 1.
#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/UnifiedFakes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

namespace unified = testsupport::unified;

constexpr int minutes = 30;
constexpr std::size_t samplesPerMinute = std::size_t{60} * 16000;

// Finds nothing, as a vocabulary that is never spoken.
class SilentRescorer final : public norvox::SegmentRescorer {
public:
    std::optional<norvox::RescoreOutput> rescore(const std::string&, const std::vector<norvox::TokenTiming>&,
                                                 std::span<const float>) const override {
        return std::nullopt;
    }
};

// One minute of speech-like script: a token every fourth 80 ms frame, ids cycling.
std::vector<float> minuteOfSpeech() {
    unified::ScriptedAudio clip;
    const auto frames = static_cast<int>(samplesPerMinute) / unified::ScriptedAudio::frameSamples;
    for (int frame = 0; frame < frames; ++frame)
        frame % 4 == 1 ? clip.token(1 + (frame / 4) % 60) : clip.silence();
    return clip.samples();
}

void BM_UnifiedThirtyMinuteStream(benchmark::State& state) {
    unified::UnifiedFakeKinds kinds;
    testsupport::TempDir folder;
    unified::UnifiedBundleSpec spec;
    spec.config = unified::smallConfig(2, 2);
    unified::writeUnifiedBundle(folder.path(), spec);
    const auto minute = minuteOfSpeech();

    for (auto _ : state) {
        norvox::StreamingUnifiedAsrManager engine(nullptr, spec.config, norvox::UnifiedEncoderPrecision::int8);
        engine.loadModelsFrom(folder.path());
        engine.setVocabularyBoosting(std::make_shared<SilentRescorer>());
        double firstWindow = 0, lastWindow = 0;
        std::size_t maxKept = 0, maxVocab = 0;
        for (int m = 1; m <= minutes; ++m) {
            kinds.log().reset();
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t second = 0; second < samplesPerMinute; second += 16000) {
                engine.appendAudio(
                    *testsupport::audio::monoBuffer(std::span<const float>(minute).subspan(second, 16000)));
                engine.processBufferedAudio();
                maxKept = std::max(maxKept, engine.bufferedSampleCount());
                maxVocab = std::max(maxVocab, engine.vocabAudioSampleCount());
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double perWindow = seconds / kinds.log().encoderRuns();
            if (m == 1) firstWindow = perWindow;
            if (m == minutes) lastWindow = perWindow;
        }
        state.counters["us/window@1min"] = firstWindow * 1e6;
        state.counters["us/window@30min"] = lastWindow * 1e6;
        state.counters["window ratio"] = lastWindow / firstWindow;
        state.counters["max kept samples"] = static_cast<double>(maxKept);
        state.counters["window + input"] = static_cast<double>(spec.config.windowSamples() + 16000);
        state.counters["max vocab samples"] = static_cast<double>(maxVocab);
        state.counters["segment + window"] = 15.0 * 16000 + static_cast<double>(spec.config.windowSamples());
    }
}
BENCHMARK(BM_UnifiedThirtyMinuteStream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Thirty minutes of live audio through the end-of-utterance engine on near-free fake models,
// fed in one-second buffers as a microphone would. The cost of a window must not grow with the
// stream: "window ratio" is the mean time per window in minute 30 over minute 1, and "MiB growth"
// the resident memory after minute 30 less that after minute 1, which only the token lists
// ("token list MiB") should account for.
#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "bench/ResidentMemory.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/EouFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace norvox;
namespace eou = testsupport::eou;

constexpr int minutes = 30;
constexpr std::size_t samplesPerMinute = std::size_t{60} * 16000;

// One minute of speech-like script: a token every eighth decoded frame, ids cycling.
std::vector<float> minuteOfSpeech(StreamingChunkSize size) {
    eou::ScriptedAudio clip(size);
    const auto frames = static_cast<int>(samplesPerMinute) / clip.frameSamples();
    for (int frame = 0; frame < frames; ++frame) {
        if (frame % 8 == 0) {
            clip.token(1 + (frame / 8) % 60);
        } else {
            clip.silence();
        }
    }
    return clip.samples();
}

void BM_EouThirtyMinuteStream(benchmark::State& state) {
    const auto size = allStreamingChunkSizes[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(std::to_string(durationMs(size)) + " ms windows");
    testsupport::TempDir folder;
    eou::EouBundleSpec spec;
    spec.chunkSize = size;
    spec.cacheOutputs = false; // the encoder hands back no caches: near-free
    eou::writeEouBundle(folder.path(), spec);
    const auto minute = minuteOfSpeech(size);

    for (auto _ : state) {
        StreamingEouAsrManager engine(nullptr, size);
        engine.loadModelsFrom(folder.path());
        double firstWindow = 0, lastWindow = 0, firstResident = 0, lastResident = 0;
        for (int m = 1; m <= minutes; ++m) {
            eou::FakeCallLog::reset();
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t second = 0; second < samplesPerMinute; second += 16000) {
                engine.appendAudio(
                    *testsupport::audio::monoBuffer(std::span<const float>(minute).subspan(second, 16000)));
                engine.processBufferedAudio();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double perWindow = seconds / eou::FakeCallLog::encoderRuns();
            if (m == 1) {
                firstWindow = perWindow;
                firstResident = bench::residentMegabytes();
            }
            if (m == minutes) {
                lastWindow = perWindow;
                lastResident = bench::residentMegabytes();
            }
        }
        const auto tokens = static_cast<double>(engine.getTokenTimestampsMs().size());
        state.counters["us/window@1min"] = firstWindow * 1e6;
        state.counters["us/window@30min"] = lastWindow * 1e6;
        state.counters["window ratio"] = lastWindow / firstWindow;
        state.counters["MiB growth"] = lastResident - firstResident;
        // Ids, times and pieces (a short string each) of the tokens decoded after minute 1.
        state.counters["token list MiB"] =
            tokens * (minutes - 1) / minutes * (sizeof(int) + sizeof(std::int64_t) + sizeof(std::string)) / (1 << 20);
    }
}
BENCHMARK(BM_EouThirtyMinuteStream)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Thirty minutes of live audio through the English Nemotron engine on near-free fake models
// (320 ms chunks of the small test geometry, no cache outputs), fed in one-second buffers as a
// microphone would. The cost of a chunk must not grow with the stream: "chunk ratio" is the mean
// time per chunk in minute 30 over minute 1, and "MiB growth" the resident memory after minute 30
// less that after minute 1, which only the token lists ("token list MiB") should account for.
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "bench/ResidentMemory.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/NemotronFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

namespace nemotron = testsupport::nemotron;

constexpr int minutes = 30;
constexpr std::size_t samplesPerMinute = std::size_t{60} * 16000;

// One minute of speech-like script: a token every eighth 80 ms frame, ids cycling.
std::vector<float> minuteOfSpeech() {
    auto clip = nemotron::scriptedAudio();
    const auto frames = static_cast<int>(samplesPerMinute) / clip.frameSamples();
    for (int frame = 0; frame < frames; ++frame)
        frame % 8 == 0 ? clip.token(1 + (frame / 8) % 60) : clip.silence();
    return clip.samples();
}

void BM_NemotronThirtyMinuteStream(benchmark::State& state) {
    nemotron::NemotronFakeKinds kinds;
    testsupport::TempDir folder;
    nemotron::NemotronBundleSpec spec;
    spec.cacheOutputs = false;
    nemotron::writeNemotronBundle(folder.path(), spec);
    const auto minute = minuteOfSpeech();

    for (auto _ : state) {
        norvox::StreamingNemotronAsrManager engine;
        engine.loadModelsFrom(folder.path());
        double firstChunk = 0, lastChunk = 0, firstResident = 0, lastResident = 0;
        for (int m = 1; m <= minutes; ++m) {
            kinds.log().reset();
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t second = 0; second < samplesPerMinute; second += 16000) {
                engine.appendAudio(
                    *testsupport::audio::monoBuffer(std::span<const float>(minute).subspan(second, 16000)));
                engine.processBufferedAudio();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double perChunk = seconds / kinds.log().encoderRuns();
            if (m == 1) {
                firstChunk = perChunk;
                firstResident = bench::residentMegabytes();
            }
            if (m == minutes) {
                lastChunk = perChunk;
                lastResident = bench::residentMegabytes();
            }
        }
        const auto tokens = static_cast<double>(engine.getTokenTimings().size());
        state.counters["us/chunk@1min"] = firstChunk * 1e6;
        state.counters["us/chunk@30min"] = lastChunk * 1e6;
        state.counters["chunk ratio"] = lastChunk / firstChunk;
        state.counters["MiB growth"] = lastResident - firstResident;
        // Ids and timings (with a short piece each) of the tokens decoded after minute 1.
        state.counters["token list MiB"] =
            tokens * (minutes - 1) / minutes * (sizeof(int) + sizeof(norvox::TokenTiming)) / (1 << 20);
    }
}
BENCHMARK(BM_NemotronThirtyMinuteStream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

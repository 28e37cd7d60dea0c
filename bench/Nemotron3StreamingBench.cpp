// Thirty minutes of three tone speakers streamed through the Nemotron 3 diarizer ("fast" preset)
// on its near-free fake model, fed in 160-sample pieces with a processBufferedAudio() after each.
// Streaming memory must stay flat: "MiB growth" is the resident memory after minute 30 less that
// after minute 1 (the results are counted, not kept), "chunk ratio" the mean time per chunk in
// minute 30 over minute 1; "frames" counts the 10 ms frames returned (one per mel frame, 180001).
#include "Norvox/Diarization/Nemotron3/Nemotron3Diarizer.hpp"
#include "bench/ResidentMemory.hpp"
#include "tests/support/Nemotron3Fakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr int minutes = 30;
constexpr std::size_t piece = 160;

void BM_Nemotron3ThirtyMinuteStream(benchmark::State& state) {
    const auto config = norvox::Nemotron3Config::fast;
    testsupport::TempDir folder;
    testsupport::nemotron3::writeModelFolder(folder.path(), config);
    const auto minute = testsupport::diarization::speakerTones({{0, 1, 19}, {1, 21, 39}, {2, 41, 59}}, 60).samples;

    for (auto _ : state) {
        norvox::Nemotron3Diarizer diarizer(
            config, norvox::Nemotron3Models::load(config, folder.path(), platform::coreml::MLComputeUnits::cpuOnly));
        double firstChunk = 0, lastChunk = 0, firstResident = 0, lastResident = 0;
        std::int64_t frames = 0;
        for (int m = 1; m <= minutes; ++m) {
            std::int64_t chunks = 0;
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < minute.size(); at += piece) {
                diarizer.appendAudio(std::span(minute).subspan(at, piece));
                for (const auto& result : diarizer.processBufferedAudio()) {
                    frames += result.frameCount;
                    ++chunks;
                }
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double perChunk = seconds / static_cast<double>(std::max<std::int64_t>(chunks, 1));
            if (m == 1) {
                firstChunk = perChunk;
                firstResident = bench::residentMegabytes();
            }
            if (m == minutes) {
                lastChunk = perChunk;
                lastResident = bench::residentMegabytes();
            }
        }
        for (const auto& result : diarizer.finishStream())
            frames += result.frameCount;
        benchmark::DoNotOptimize(frames);
        state.counters["us/chunk@1min"] = firstChunk * 1e6;
        state.counters["us/chunk@30min"] = lastChunk * 1e6;
        state.counters["chunk ratio"] = lastChunk / firstChunk;
        state.counters["MiB growth"] = lastResident - firstResident;
        state.counters["frames"] = static_cast<double>(frames);
    }
}
BENCHMARK(BM_Nemotron3ThirtyMinuteStream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// The chunked diarizer's own cost grows with the audio and nothing else: on near-free fakes (a
// constant segmentation and embedding model) ten minutes take about ten times one minute, and
// the run's memory beyond the audio stays at one chunk buffer and the per-chunk arrays.
#include "Norvox/Diarization/DiarizerManager.hpp"
#include "bench/Measurements.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

constexpr std::int64_t frames = 589;

// Slot 0 speaks in every frame, so each chunk runs one embedding and one speaker match.
norvox::DiarizerModels constantModels(const std::filesystem::path& folder) {
    std::vector<double> scores(static_cast<std::size_t>(frames * 7), 0.0);
    for (std::int64_t f = 0; f < frames; ++f)
        scores[static_cast<std::size_t>(f * 7 + 1)] = 1.0;
    const auto segmentation = testsupport::FakeModel("constant")
                                  .input("audio", "float32", {1, 1, 160000})
                                  .output("segments", "float32", {1, frames, 7})
                                  .parameters(platform::Json{{"values", {{"segments", scores}}}}.dump())
                                  .writeCompiled(folder, "pyannote_segmentation");
    const auto embedding =
        testsupport::FakeModel("constant")
            .input("waveform", "float32", {3, 160000})
            .input("mask", "float32", {3, frames})
            .output("embedding", "float32", {1, 256})
            .parameters(platform::Json{{"values", {{"embedding", std::vector<double>(256, 0.5)}}}}.dump())
            .writeCompiled(folder, "wespeaker_v2");
    return norvox::DiarizerModels::load(segmentation, embedding);
}

void tenMinutesAgainstOne(benchmark::State& run) {
    testsupport::TempDir folder;
    norvox::DiarizerManager manager;
    manager.initialize(constantModels(folder.path()));
    const std::vector<float> oneMinute(std::size_t{60} * 16000, 0.1f);
    const std::vector<float> tenMinutes(std::size_t{600} * 16000, 0.1f);
    // A first run fills the matched speaker's bounded history, so both measured runs match against
    // the same database.
    manager.performCompleteDiarization(tenMinutes);
    // The fastest of the runs of each length, so other work on the machine counts least.
    double one = 1e9, ten = 1e9;
    std::int64_t peak = 0;
    for (auto _ : run) {
        one = std::min(
            one, bench::secondsOf([&] { benchmark::DoNotOptimize(manager.performCompleteDiarization(oneMinute)); }));
        bench::AnonymousMemoryPeak memory;
        ten = std::min(
            ten, bench::secondsOf([&] { benchmark::DoNotOptimize(manager.performCompleteDiarization(tenMinutes)); }));
        peak = std::max(peak, memory.finish());
    }
    run.counters["one_minute_s"] = one;
    run.counters["ten_minutes_s"] = ten;
    run.counters["ratio"] = ten / one;
    run.counters["ten_minute_peak_growth_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(tenMinutesAgainstOne)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

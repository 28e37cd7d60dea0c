// The diarizer timeline in a long streaming session: a chunk costs the same at minute 60 as at
// minute 1, since extraction walks only the new rows and maxStoredFrames bounds the kept history;
// the counters show the kept values and the resident memory staying flat.
#include "Norvox/Diarization/DiarizerTimeline.hpp"
#include "bench/ResidentMemory.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::int64_t slots = 4;
constexpr std::int64_t chunkFrames = 6;     // 0.48 s of 80 ms frames
constexpr std::int64_t tentativeFrames = 7; // the provisional edge
constexpr std::int64_t framesPerMinute = 750;

// Slot s speaks in turn for four seconds of every sixteen.
std::vector<float> rows(std::int64_t firstFrame, std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count * slots));
    for (std::int64_t f = 0; f < count; ++f) {
        const std::int64_t speaking = ((firstFrame + f) / 50) % slots;
        for (std::int64_t s = 0; s < slots; ++s)
            values[static_cast<std::size_t>(f * slots + s)] = s == speaking ? 0.9f : 0.1f;
    }
    return values;
}

void addChunk(norvox::DiarizerTimeline& timeline) {
    const auto cursor = timeline.numFinalizedFrames();
    timeline.addPredictions(rows(cursor, chunkFrames), rows(cursor + chunkFrames, tentativeFrames));
}

// One chunk after `range(0)` minutes of streaming.
void chunkAtMinute(benchmark::State& run) {
    auto config = norvox::DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = 1000;
    norvox::DiarizerTimeline timeline(config);
    while (timeline.numFinalizedFrames() < run.range(0) * framesPerMinute)
        addChunk(timeline);
    const double residentBefore = bench::residentMegabytes();
    for (auto _ : run)
        addChunk(timeline);
    run.counters["stored_values"] = static_cast<double>(timeline.finalizedPredictions().size());
    run.counters["resident_MiB"] = bench::residentMegabytes();
    run.counters["resident_growth_MiB"] = bench::residentMegabytes() - residentBefore;
}
BENCHMARK(chunkAtMinute)->Arg(1)->Arg(60);

} // namespace

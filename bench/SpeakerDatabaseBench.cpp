// Costs of the speaker database: recognition scans every speaker once, so 100 speakers should
// cost about ten times 10; refining a speaker recomputes its bounded history, so once the history
// holds its 50 entries an update costs the same however many came before.
#include "Norvox/Diarization/Speaker.hpp"
#include "Norvox/Diarization/SpeakerManager.hpp"
#include "platform/core/Uuid.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

std::vector<float> axis(std::size_t index) {
    std::vector<float> v(norvox::SpeakerManager::embeddingSize, 0.0f);
    v[index] = 1.0f;
    return v;
}

// Recognising the first speaker at distance 0.7: a match that only adds its speech, so the call is the
// scan over all speakers plus a constant.
void assignSpeaker(benchmark::State& run) {
    norvox::SpeakerManager manager;
    for (std::int64_t i = 0; i < run.range(0); ++i)
        manager.assignSpeaker(axis(static_cast<std::size_t>(2 + i)), 2.0f);
    auto query = axis(2);
    query[2] = 0.3f;
    query[1] = std::sqrt(1.0f - 0.09f);
    for (auto _ : run)
        benchmark::DoNotOptimize(manager.assignSpeaker(query, 0.1f));
    run.SetLabel(std::to_string(run.range(0)) + " speakers");
}
BENCHMARK(assignSpeaker)->Arg(10)->Arg(100);

// Updates after `range(0)` earlier ones: 50 fills the history, 5000 is long past it.
void updateMainEmbedding(benchmark::State& run) {
    norvox::Speaker speaker(norvox::Speaker::Options{.currentEmbedding = axis(0)});
    const auto segment = platform::Uuid::random();
    for (std::int64_t i = 0; i < run.range(0); ++i)
        speaker.updateMainEmbedding(1.0f, axis(static_cast<std::size_t>(i % 7)), segment, 0.9f);
    for (auto _ : run) {
        speaker.updateMainEmbedding(1.0f, axis(3), segment, 0.9f);
        benchmark::DoNotOptimize(speaker.currentEmbedding().data());
    }
    run.SetLabel(std::to_string(speaker.rawEmbeddings().size()) + " entries");
}
BENCHMARK(updateMainEmbedding)->Arg(50)->Arg(5000);

} // namespace

// Chatterbox Nano CPU work: the sampler with the default settings (temperature 0.8, top-k
// 1000, top-p 0.95, penalty 1.2) on 6563 logits, which sorts twice per call; and the vocoder
// noise of the extended capacity (8.64 M Gaussians) against the standard one (4.32 M): the
// ratio of the two times should be near 2.
#include "Norvox/TTS/Chatterbox/ChatterboxFlowVocoder.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void sampler(benchmark::State& run) {
    norvox::SplitMix64 values(1), rng(2);
    std::vector<float> logits(6563);
    for (auto& value : logits)
        value = static_cast<float>(values.nextUnit53() * 20.0 - 10.0);
    const std::vector<std::int64_t> history{6561, 5, 17, 300, 4299};
    for (auto _ : run) {
        auto copy = logits;
        benchmark::DoNotOptimize(
            norvox::ChatterboxNanoSynthesizer::sample(copy, history, 0.8f, 1000, 0.95f, 1.2f, rng));
    }
    run.SetItemsProcessed(run.iterations());
}
BENCHMARK(sampler);

void vocoderNoise(benchmark::State& run) {
    norvox::SplitMix64 rng(1);
    std::vector<float> noise(static_cast<std::size_t>(9 * run.range(0) * 480));
    for (auto _ : run) {
        for (auto& value : noise)
            value = norvox::ChatterboxFlowVocoder::gaussian(rng);
        benchmark::DoNotOptimize(noise.data());
    }
    run.SetItemsProcessed(run.iterations() * static_cast<std::int64_t>(noise.size()));
}
BENCHMARK(vocoderNoise)->ArgName("frames")->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace

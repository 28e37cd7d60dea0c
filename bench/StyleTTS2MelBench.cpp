// The StyleTTS2 reference mel of 6 s and of 60 s of audio in one run: the cost is one transform
// and one filterbank product per 300-sample hop, so the 60 s run should take about ten times the
// 6 s one: the "ratio_60s_to_6s" counter.
#include "Norvox/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include "bench/Measurements.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> tone(std::int64_t seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 24000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

void referenceMel60sAgainst6s(benchmark::State& run) {
    const norvox::StyleTTS2MelExtractor extractor;
    const auto shortAudio = tone(6);
    const auto longAudio = tone(60);
    double shortSeconds = 0;
    double longSeconds = 0;
    for (auto _ : run) {
        shortSeconds += bench::secondsOf([&] { benchmark::DoNotOptimize(extractor.compute(shortAudio)); });
        longSeconds += bench::secondsOf([&] { benchmark::DoNotOptimize(extractor.compute(longAudio)); });
    }
    run.counters["ratio_60s_to_6s"] = longSeconds / shortSeconds;
    run.SetItemsProcessed(run.iterations() * static_cast<std::int64_t>(shortAudio.size() + longAudio.size()));
}
BENCHMARK(referenceMel60sAgainst6s)->Unit(benchmark::kMillisecond);

} // namespace

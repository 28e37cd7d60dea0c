// The diarization error rate on a dense 10 ms grid: the cost grows with the recording, so two
// hours of ten speakers should take about twice one hour.
#include "Norvox/Diarization/DiarizationDER.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Turns of 2 to 12 s by ten speakers in random order, the hypothesis the same turns with their
// boundaries moved by up to half a second.
void errorRate(benchmark::State& run) {
    const double seconds = static_cast<double>(run.range(0)) * 3600;
    std::mt19937 random(11);
    std::vector<norvox::DERSpeakerSegment> ref, hyp;
    for (double start = 0; start < seconds;) {
        const double end = start + std::uniform_real_distribution<double>(2, 12)(random);
        const int speaker = std::uniform_int_distribution<int>(0, 9)(random);
        const double shift = std::uniform_real_distribution<double>(-0.5, 0.5)(random);
        ref.push_back({"S" + std::to_string(speaker), start, end});
        hyp.push_back({"h" + std::to_string(speaker), std::max(0.0, start + shift), end + shift});
        start = end;
    }
    for (auto _ : run)
        benchmark::DoNotOptimize(norvox::DiarizationDER::compute(ref, hyp, 0.01, 0.25));
    run.SetLabel(std::to_string(run.range(0)) + " h");
}
BENCHMARK(errorRate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

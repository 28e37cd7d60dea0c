// The Mandarin front end on hand-made tables. Segmentation must stay linear in the run: the
// 10000-character run about ten times the 1000-character one (the "BigO" line fits the two).
#include "Norvox/TTS/Frontend/MandarinJiebaHmm.hpp"
#include "tests/support/MandarinResourceWriter.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_MandarinSegmentByCharacters(benchmark::State& state) {
    const norvox::MandarinJiebaHmm model(testsupport::tts::sampleJiebaTables());
    static const char* characters[] = {"我", "爱", "北", "京", "天", "安", "门", "的", "龘"};
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        text += characters[(i * 5 + i / 3) % 9];
    for (auto _ : state)
        benchmark::DoNotOptimize(model.segment(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MandarinSegmentByCharacters)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

} // namespace

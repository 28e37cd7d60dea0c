// Speed of the speech-synthesis text front end. The chunker must stay linear in its input: the
// 50,000-scalar run should take about ten times the 5,000-scalar one (the "BigO" line of the
// complexity report fits the two; a quadratic cut would show a ratio near 100).
#include "Norvox/TTS/Frontend/PhonemeChunker.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Phoneme-like text of `scalars` code points: words of two to seven IPA letters, a comma after
// every fifth word.
std::string phonemeText(std::size_t scalars) {
    static const char* letters[] = {"ə", "ɪ", "t", "n", "ʃ", "a", "ˈ", "k", "ɹ", "i"};
    std::string text;
    std::size_t count = 0, word = 0;
    while (count < scalars) {
        const auto length = 2 + word % 6;
        for (std::size_t i = 0; i < length && count < scalars; ++i, ++count)
            text += letters[(word * 7 + i) % 10];
        if (count < scalars) {
            text += (++word % 5 == 0) ? "," : " ";
            ++count;
        }
    }
    return text;
}

void BM_PhonemeChunkerByScalars(benchmark::State& state) {
    const auto text = phonemeText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto pieces =
            norvox::PhonemeChunker::chunk(text, 510, norvox::PhonemeChunker::defaultBoundaryPunctuation(), true);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PhonemeChunkerByScalars)
    ->Arg(5'000)
    ->Arg(50'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

} // namespace

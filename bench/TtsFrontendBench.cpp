// Speed of the speech-synthesis text front end. The chunker and the English normaliser must stay
// linear in their input: the tenfold run should take about ten times the small one (the "BigO"
// line of the complexity report fits the two; a quadratic pass, or patterns compiled per call,
// would show a ratio far from 10). SSML with thousands of elements and Spanish words of
// thousands of "-mente" endings cost the same per byte on 1 KB and on 100 KB ("per_byte_ratio"
// near 1; both once grew with the square of their length).
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"
#include "Norvox/TTS/Frontend/SSML/SSMLProcessor.hpp"
#include "Norvox/TTS/Frontend/Spanish/SpanishG2P.hpp"
#include "bench/LinearCost.hpp"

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

// English text of about `bytes` bytes with every kind of number the normaliser rewrites.
std::string englishText(std::size_t bytes) {
    static const std::string sentence =
        "In the 1990s (ii) we met at 7:30 pm on the 21st, paid 3.14 for 007 items in 2024 and 2150 more. ";
    std::string text;
    while (text.size() < bytes)
        text += sentence;
    return text;
}

void BM_EnglishNormalizerByBytes(benchmark::State& state) {
    const auto text = englishText(static_cast<std::size_t>(state.range(0)));
    const norvox::TextNormalizationGrammar noGrammar;
    for (auto _ : state) {
        auto normalized = norvox::EnglishTextNormalizer::normalizeForFrontend(text, noGrammar);
        benchmark::DoNotOptimize(normalized.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EnglishNormalizerByBytes)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// SSML over a 10 kB text: without "<" one search and no pattern (arg 0), which must cost a small
// fraction of the same text with 50 elements (arg 50).
void BM_SSMLProcessByElements(benchmark::State& state) {
    const std::string filler(200, 'a');
    std::string text;
    for (int i = 0; i < 50; ++i) {
        text += filler.substr(0, 150) + " ";
        text += state.range(0) > 0 ? "<phoneme ph='tə'>to</phoneme> " : "phoneme to it ";
    }
    while (text.size() < 10'000)
        text += ' ';
    for (auto _ : state)
        benchmark::DoNotOptimize(norvox::SSMLProcessor::process(text).text.size());
}
BENCHMARK(BM_SSMLProcessByElements)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_SSMLLinearCost(benchmark::State& state) {
    bench::linearCost(state,
                      "Say <phoneme ph='təˈmeɪtoʊ'>tomato</phoneme> to <sub alias='doctor'>Dr.</sub> Lee "
                      "<say-as interpret-as='cardinal'>12</say-as> times. ",
                      [](const std::string& text) { benchmark::DoNotOptimize(norvox::SSMLProcessor::process(text)); });
}
BENCHMARK(BM_SSMLLinearCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// One word: the text cut to its whole "mente" endings.
void BM_SpanishMenteWordLinearCost(benchmark::State& state) {
    const norvox::KokoroAneLexicon lexicon;
    bench::linearCost(state, "mente", [&](const std::string& text) {
        const auto word = std::string_view(text).substr(0, text.size() - text.size() % 5);
        benchmark::DoNotOptimize(norvox::SpanishG2P::phonemize(word, lexicon));
    });
}
BENCHMARK(BM_SpanishMenteWordLinearCost)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

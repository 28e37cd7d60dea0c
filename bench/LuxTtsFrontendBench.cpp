// Speed of the LuxTTS text front end. Loading a lexicon of the production size (140,000 rows,
// raw DEFLATE) is timed on its own; phonemizing must stay linear in the text, so the 100 KB run
// should take about ten times the 10 KB one (the "BigO" line fits the two; a pass that rescans
// the text per clause would show a ratio far from 10).
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/LuxTtsFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A made-up word for index `i`: letters of the index in base 26.
std::string wordFor(std::size_t i) {
    std::string word;
    do {
        word += static_cast<char>('a' + i % 26);
        i /= 26;
    } while (i > 0);
    return word + "x";
}

// `rows` lexicon rows, every third with all seven forms.
std::string generatedLexicon(std::size_t rows) {
    std::string text = testsupport::luxtts::tinyLexicon();
    for (std::size_t i = 0; i < rows; ++i) {
        text += wordFor(i) + "\tkˈæt" + (i % 3 == 0 ? "\tf\tu\tv\tp\ts\tr\n" : "\n");
    }
    return text;
}

void BM_LuxTtsLexiconLoad(benchmark::State& state) {
    testsupport::TempHome home;
    auto& files = platform::files::FileSystem::standard();
    testsupport::luxtts::writeResources(home.path(), generatedLexicon(140'000), testsupport::luxtts::tinyAux());
    const auto lexicon = home.path() / "luxtts_en_us_lexicon.tsv.zz";
    const auto aux = home.path() / "luxtts_en_us_g2p_aux.json";
    for (auto _ : state) {
        const norvox::LuxTtsG2p g2p(files, lexicon, aux);
        benchmark::DoNotOptimize(g2p.entryCount());
    }
}
BENCHMARK(BM_LuxTtsLexiconLoad)->Unit(benchmark::kMillisecond);

// English text of about `bytes` bytes: known words, phrases, unknown and camel-case words,
// numbers, money and every clause mark.
std::string englishText(std::size_t bytes) {
    static const std::string sentence = "To record the end, alpha and beta had read 21 apples at $5.50; "
                                        "New York City said getValue \"well-known\" e.g. NASA!? ";
    std::string text;
    while (text.size() < bytes)
        text += sentence;
    return text;
}

void BM_LuxTtsPhonemizeByBytes(benchmark::State& state) {
    static const auto g2p = norvox::LuxTtsG2p::parse(generatedLexicon(1'000), testsupport::luxtts::tinyAux());
    const auto text = englishText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto phonemes = g2p.phonemize(text);
        benchmark::DoNotOptimize(phonemes.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LuxTtsPhonemizeByBytes)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

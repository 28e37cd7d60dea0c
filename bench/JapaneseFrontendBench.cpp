// The Japanese front end over writer-made dictionaries. Tokenizing must stay linear in the text
// (the 100 KB run about ten times the 10 KB one: the "BigO" line fits the two), and loading a
// dictionary maps its files instead of parsing them: loading a 20 MB dictionary and searching
// it must grow anonymous memory by well under 1 MiB ("anon_rss_growth_MiB"). The whole front end
// (words of one type grouped where the word list holds their joined text, then read) costs the
// same per byte on 1 KB and on 100 KB ("per_byte_ratio" near 1).
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"
#include "bench/LinearCost.hpp"
#include "bench/Measurements.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <string>

namespace {

namespace tts = testsupport::tts;

void BM_JapaneseTokenizeByBytes(benchmark::State& state) {
    testsupport::TempDir folder;
    tts::writeJapaneseDictionary(folder.path(), tts::sampleJapaneseDictionary());
    const norvox::JapaneseTokenizer tokenizer(std::make_shared<const norvox::JapaneseMecabDictionary>(folder.path()));
    static const std::string sentence = "今日は東京で天気。日本語 Tokyo カレーを言って、学校へ★ ";
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0)))
        text += sentence;
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer.tokenize(text).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JapaneseTokenizeByBytes)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The whole front end: the words of one type make long runs, and the word list joins some of them.
void BM_JapanesePhonemizeLinearCost(benchmark::State& state) {
    testsupport::TempDir folder;
    tts::writeJapaneseDictionary(folder.path(), tts::sampleJapaneseDictionary());
    platform::files::writeAtomically(folder.path() / "ja_words.txt", "日本語\n東京\n日本語学校\n");
    const norvox::JapaneseG2P g2p(folder.path(), platform::files::FileSystem::standard());
    bench::linearCost(state, "今日は東京で天気日本語日本語学校日本カレーを言って学校へ ",
                      [&](const std::string& text) { benchmark::DoNotOptimize(g2p.phonemize(text).size()); });
}
BENCHMARK(BM_JapanesePhonemizeLinearCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// A system lexicon of about 20 MB: 5000 two-kanji words with feature texts of 4 KB each.
void writeLargeDictionary(const std::filesystem::path& folder) {
    auto spec = tts::sampleJapaneseDictionary();
    const std::string padding(4000, 'x');
    for (char32_t i = 0; i < 5000; ++i) {
        const auto surface = platform::unicode::fromCodePoints({0x4E00 + i / 70, 0x4E00 + i % 70});
        spec.words.push_back(
            {.surface = surface, .left = 1, .right = 1, .cost = 50, .feature = "名詞,カン,カン," + padding});
    }
    tts::writeJapaneseDictionary(folder, spec);
}

void BM_JapaneseDictionaryLoadMemory(benchmark::State& state) {
    testsupport::TempDir folder;
    writeLargeDictionary(folder.path());
    malloc_trim(0); // the writer's buffers go back to the system, not into the measurement
    std::int64_t growth = 0;
    for (auto _ : state) {
        bench::AnonymousMemoryPeak memory;
        const auto dictionary = std::make_shared<const norvox::JapaneseMecabDictionary>(folder.path());
        benchmark::DoNotOptimize(norvox::JapaneseTokenizer(dictionary).tokenize("一一一丁丂七").size());
        growth = std::max(growth, memory.finish());
    }
    state.counters["anon_rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
BENCHMARK(BM_JapaneseDictionaryLoadMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

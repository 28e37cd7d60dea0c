// The Mandarin front end on hand-made tables and a fake polyphone model. Segmentation must stay
// linear in the run: the 10000-character run about ten times the 1000-character one (the "BigO"
// line fits the two).
#include "Norvox/TTS/Frontend/Common/TextCharacters.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmm.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinNumberNormalizer.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MandarinG2pwFakes.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

namespace {

// The pipeline over 500 characters of which `range(0)` are polyphonic characters the fake model
// decides: with a near-free model each target costs one prediction on a 512-token input, so 20
// targets should take about twice as long as 10.
void BM_MandarinPhonemizeByTargets(benchmark::State& state) {
    testsupport::TempDir folder;
    const auto bundle = testsupport::tts::writeG2pwModel(folder.path(), 2);
    auto model = std::make_shared<norvox::MandarinG2pwModel>(
        platform::coreml::MLModel::load(bundle),
        norvox::MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"你", 4}, {"为", 5}}),
        norvox::MandarinPolyphoneCatalog("为 ㄨㄟˊ\n为 ㄨㄟˋ\n"));
    const norvox::MandarinPinyinDict dict({}, {{U'你', {"nǐ"}}, {U'为', {"wéi", "wèi"}}});
    const norvox::MandarinG2P g2p(dict, std::nullopt, std::move(model));
    std::string text;
    const auto targets = state.range(0);
    for (std::int64_t i = 0; i < 500; ++i)
        text += i % (500 / targets) == 0 && i / (500 / targets) < targets ? "为" : "你";
    for (auto _ : state)
        benchmark::DoNotOptimize(g2p.phonemize(text).size());
    state.SetComplexityN(targets);
}
BENCHMARK(BM_MandarinPhonemizeByTargets)->Arg(10)->Arg(20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// One call of the number normaliser on a short text with a date, a time, money and a number.
void BM_MandarinNumberNormalizerPerCall(benchmark::State& state) {
    const std::string text = "2024年3月5日12:30花¥12.50买3个";
    for (auto _ : state)
        benchmark::DoNotOptimize(norvox::MandarinNumberNormalizer::normalize(text).size());
}
BENCHMARK(BM_MandarinNumberNormalizerPerCall)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// The characters of the short words and readings the front end splits by the thousand, through
// the break iterator and through the front end's scalar-by-scalar shortcut; the two should stay
// within a small factor of each other now that break iterators are not built per call.
const std::vector<std::string> shortTexts = {"我", "北京", "天安门", "nǐ hǎo", "ㄨㄟˋ", "龘龘"};

void BM_MandarinWordCharactersBreakIterator(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : shortTexts)
            benchmark::DoNotOptimize(platform::unicode::graphemeClusters(text).size());
}
BENCHMARK(BM_MandarinWordCharactersBreakIterator)->Unit(benchmark::kMicrosecond);

void BM_MandarinWordCharactersShortcut(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : shortTexts)
            benchmark::DoNotOptimize(norvox::TextCharacters::split(text).size());
}
BENCHMARK(BM_MandarinWordCharactersShortcut)->Unit(benchmark::kMicrosecond);

} // namespace

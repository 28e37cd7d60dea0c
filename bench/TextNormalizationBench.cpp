// The English normaliser's shield for punctuation words on long text, at 1 KB and 100 KB
// ("per_byte_ratio" stays near 1 for each): one question to the rule-based tagger about the
// last word of the text, and the whole mask (every "dash" after "a" is hidden) with its restore.
#include "Norvox/TextNormalization/AmbiguousWordMask.hpp"
#include "bench/LinearCost.hpp"
#include "platform/naturallanguage/RuleBasedEnglishTagger.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr const char* stretch = "add a dash of salt, then wait dash no, stir it to the period end ";

void BM_TaggerQuestionAboutTheLastWord(benchmark::State& state) {
    const platform::naturallanguage::RuleBasedEnglishTagger tagger;
    bench::linearCost(state, stretch, [&](const std::string& text) {
        benchmark::DoNotOptimize(tagger.tagOfWordAt(text, text.rfind(' ') + 1));
    });
}
BENCHMARK(BM_TaggerQuestionAboutTheLastWord)->Unit(benchmark::kMillisecond);

void BM_AmbiguousWordMask(benchmark::State& state) {
    const platform::naturallanguage::RuleBasedEnglishTagger tagger;
    bench::linearCost(state, stretch, [&](const std::string& text) {
        const auto mask = norvox::AmbiguousWordMask::apply(text, tagger);
        benchmark::DoNotOptimize(mask.restore(mask.text()));
    });
}
BENCHMARK(BM_AmbiguousWordMask)->Unit(benchmark::kMillisecond);

} // namespace

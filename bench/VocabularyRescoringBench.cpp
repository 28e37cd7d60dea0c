// Vocabulary rescoring and CTC beam search, measured as ratios within one run.
//   BM_RescoreTermCount: a boosting session rescoring a 15 s segment on the fake CTC pair (whose
//     models cost next to nothing), with 10 and with 100 terms; "ratio_100_over_10" is the time
//     with 100 terms over the time with 10.
//   BM_BeamSearchLength: prefix beam search (beam 8, 8 candidates) over 60 s and 15 s of 80 ms
//     frames with 1025 token ids; "ratio_60s_over_15s" stays near 4 (linear in the frames).
#include "Norvox/Vocabulary/CtcBeamSearch.hpp"
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>

namespace {

using namespace norvox;
using testsupport::ctc::ScriptedAudio;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

CustomVocabularyContext termsOf(int count) {
    CustomVocabularyContext context;
    for (int i = 0; i < count; ++i) {
        std::string text;
        for (int k = i; text.size() < 6; k = k / 26 + 7)
            text += static_cast<char>('a' + k % 26);
        context.terms.emplace_back(text);
    }
    return context;
}

void BM_RescoreTermCount(benchmark::State& state) {
    testsupport::TempHome home;
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testsupport::ctc::writeCtcBundle(folder);
    const auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const VocabularyBoostingSession few(termsOf(10), models);
    const VocabularyBoostingSession many(termsOf(100), models);
    // 15 s: forty words of six letters, each spoken over six frames.
    ScriptedAudio clip;
    std::vector<TokenTiming> timings;
    std::string text;
    for (int w = 0; w < 40; ++w) {
        const double start = clip.frameCount() * clip.frameDuration();
        clip.tokens({1, 2 + w % 26, 3, 4, 5, 6}).silence(0);
        timings.push_back({"\xE2\x96\x81word" + std::to_string(w), 0, start, start + 6 * clip.frameDuration(), 1.0f});
        text += (w ? " word" : "word") + std::to_string(w);
    }
    clip.silence(240 - clip.frameCount());
    const auto audio = clip.samples();
    double fewSeconds = 0, manySeconds = 0;
    for (auto _ : state) {
        fewSeconds += secondsOf([&] { benchmark::DoNotOptimize(few.rescore(text, timings, audio)); });
        manySeconds += secondsOf([&] { benchmark::DoNotOptimize(many.rescore(text, timings, audio)); });
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["terms10_ms"] = fewSeconds * 1e3 / iterations;
    state.counters["terms100_ms"] = manySeconds * 1e3 / iterations;
    state.counters["ratio_100_over_10"] = manySeconds / fewSeconds;
}
BENCHMARK(BM_RescoreTermCount)->Unit(benchmark::kMillisecond)->Iterations(5);

CtcLogProbs randomFrames(int count) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    CtcLogProbs frames(static_cast<std::size_t>(count));
    for (auto& frame : frames) {
        frame.resize(1025);
        float largest = -1e30f;
        for (auto& value : frame)
            largest = std::max(largest, value = noise(random));
        float sum = 0;
        for (float value : frame)
            sum += std::exp(value - largest);
        for (auto& value : frame)
            value -= largest + std::log(sum);
    }
    return frames;
}

void BM_BeamSearchLength(benchmark::State& state) {
    const auto shortFrames = randomFrames(188); // 15 s
    const auto longFrames = randomFrames(750);  // 60 s
    CtcVocabulary vocabulary;
    for (int id = 0; id < 1024; ++id)
        vocabulary[id] = (id % 5 == 0 ? "\xE2\x96\x81" : "") + std::to_string(id);
    const CtcBeamSearchOptions options{8, 0.0f, 0.0f, 1024, 8};
    double shortSeconds = 0, longSeconds = 0;
    for (auto _ : state) {
        shortSeconds +=
            secondsOf([&] { benchmark::DoNotOptimize(ctcBeamSearch(shortFrames, vocabulary, std::nullopt, options)); });
        longSeconds +=
            secondsOf([&] { benchmark::DoNotOptimize(ctcBeamSearch(longFrames, vocabulary, std::nullopt, options)); });
    }
    state.counters["ratio_60s_over_15s"] = longSeconds / shortSeconds;
}
BENCHMARK(BM_BeamSearchLength)->Unit(benchmark::kMillisecond);

} // namespace

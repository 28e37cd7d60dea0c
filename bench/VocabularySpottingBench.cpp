// Keyword spotting on the fake CTC pair, whose two models cost next to nothing, so the numbers
// are the spotter's own work (windowing, softmax, stitching and the keyword search).
//   BM_SpotKeywords/<seconds>/<terms>: one spotting run over 15 s or 60 s of scripted audio
//     with 10 or 100 four-token terms.
//   BM_DynamicProgrammingScaling: the keyword search over 1000 and 2000 frames in one run;
//     "cost_ratio" is the cost per frame and keyword token at 2000 frames over that at 1000,
//     which stays near 1 (the search is linear in both).
#include "Norvox/Vocabulary/CtcDPAlgorithm.hpp"
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace {

using namespace norvox;
using testsupport::ctc::ScriptedAudio;

constexpr int vocabularySize = 34; // the fake pair's tiny vocabulary; the blank is 34

// Four-token terms over the letters, the first one spoken every 40 frames.
CustomVocabularyContext terms(int count) {
    CustomVocabularyContext context;
    for (int i = 0; i < count; ++i) {
        const int a = 2 + i % 26, b = 2 + (i / 26) % 26;
        context.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                                   std::vector<int>{1, a, b, a});
    }
    return context;
}

std::vector<float> speech(int seconds) {
    ScriptedAudio clip;
    while (clip.frameDuration() * clip.frameCount() < seconds)
        clip.silence(36).tokens({1, 2, 2, 2});
    auto samples = clip.samples();
    samples.resize(static_cast<std::size_t>(seconds) * 16000);
    return samples;
}

void BM_SpotKeywords(benchmark::State& state) {
    testsupport::TempDir folder;
    testsupport::ctc::writeCtcBundle(folder.path());
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), vocabularySize);
    const auto audio = speech(static_cast<int>(state.range(0)));
    const auto vocabulary = terms(static_cast<int>(state.range(1)));
    // One run first: the first large allocations of a process are mapped afresh and page-fault.
    std::size_t detections = spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt).detections.size();
    for (auto _ : state) {
        const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
        detections = result.detections.size();
        benchmark::DoNotOptimize(detections);
    }
    state.counters["detections"] = static_cast<double>(detections);
}
BENCHMARK(BM_SpotKeywords)->ArgsProduct({{15, 60}, {10, 100}})->Unit(benchmark::kMillisecond);

CtcLogProbs frames(int count) {
    CtcLogProbs rows(static_cast<std::size_t>(count), std::vector<float>(1025, std::log(0.5f / 1024)));
    for (int t = 0; t < count; ++t)
        rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(t % 1024)] = std::log(0.5f);
    return rows;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DynamicProgrammingScaling(benchmark::State& state) {
    const auto shorter = frames(1000);
    const auto longer = frames(2000);
    const std::vector<int> keyword{5, 6, 7, 8, 9, 10};
    double shortSeconds = 0, longSeconds = 0;
    for (auto _ : state) {
        shortSeconds += secondsOf([&] {
            benchmark::DoNotOptimize(CtcDPAlgorithm::ctcWordSpotMultiple(shorter, keyword, -15.0f, true, 1024));
        });
        longSeconds += secondsOf([&] {
            benchmark::DoNotOptimize(CtcDPAlgorithm::ctcWordSpotMultiple(longer, keyword, -15.0f, true, 1024));
        });
    }
    const auto cells = static_cast<double>(keyword.size()) * static_cast<double>(state.iterations());
    state.counters["ns_per_frame_token_1000"] = shortSeconds * 1e9 / (1000 * cells);
    state.counters["ns_per_frame_token_2000"] = longSeconds * 1e9 / (2000 * cells);
    state.counters["cost_ratio"] = (longSeconds / 2000) / (shortSeconds / 1000);
}
BENCHMARK(BM_DynamicProgrammingScaling)->Unit(benchmark::kMillisecond);

} // namespace

// Sentence normalisation through the C interface on a 100-word and a 200-word paragraph of
// dictated text. The span search bounds the work per token, so the time should grow with the
// length: "ratio_200_to_100" (both timed in turn in each iteration) stays near 2.
#include "Lextide/include/lextide.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

// A 50-word stretch of dictation: numbers, ordinals, punctuation words and plain words.
constexpr const char* stretch =
    "i bought twenty five apples and one hundred and five pears on the twenty first of the month "
    "period then doctor smith said that three quarters of them cost two point five each comma "
    "which is about nineteen eighty four in all question mark we counted one two three four and "
    "went home";

std::string paragraph(int words) {
    std::istringstream in(stretch);
    std::string out;
    std::string word;
    for (int count = 0; count < words; ++count) {
        if (!(in >> word)) {
            in.clear();
            in.str(stretch);
            in >> word;
        }
        out += (count ? " " : "") + word;
    }
    return out;
}

double secondsToNormalize(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    char* result = nemo_normalize_sentence(text.c_str());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    nemo_free_string(result);
    return seconds;
}

void BM_LextideSentence(benchmark::State& state) {
    const auto text = paragraph(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        char* result = nemo_normalize_sentence(text.c_str());
        benchmark::DoNotOptimize(result);
        nemo_free_string(result);
    }
}
BENCHMARK(BM_LextideSentence)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_LextideSentenceLengthRatio(benchmark::State& state) {
    const auto short_ = paragraph(100);
    const auto long_ = paragraph(200);
    double shortSeconds = 0;
    double longSeconds = 0;
    for (auto _ : state) {
        shortSeconds += secondsToNormalize(short_);
        longSeconds += secondsToNormalize(long_);
    }
    state.counters["ratio_200_to_100"] = longSeconds / shortSeconds;
}
BENCHMARK(BM_LextideSentenceLengthRatio)->Unit(benchmark::kMillisecond);

} // namespace

// Sentence normalisation through the C interface on a 100-word and a 200-word paragraph, spoken
// to written and written to spoken. The span search bounds the work per token, so the time
// should grow with the length: "ratio_200_to_100" (both timed in turn in each iteration) stays
// near 2. The spoken cardinal reader on one long expression of "nineteen hundred" pairs (each
// reads the rest as a number of its own) at 1 KB and 100 KB: "per_byte_ratio" stays near 1.
#include "Lextide/include/lextide.h"
#include "bench/LinearCost.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

// 50-word stretches: numbers, ordinals, money, measures, punctuation words and plain words.
constexpr const char* spokenStretch =
    "i bought twenty five apples and one hundred and five pears on the twenty first of the month "
    "period then doctor smith said that three quarters of them cost two point five each comma "
    "which is about nineteen eighty four in all question mark we counted one two three four and "
    "went home";
constexpr const char* writtenStretch =
    "I bought 25 apples and 105 pears on the 21st of the month. Then Dr. Smith said that 3/4 of "
    "them cost $2.50 each, which is about 1,984 in all? We counted 1 2 3 4, drove 5 km home at "
    "60 km/h and read Chapter IV of the book with 50% of the class, e.g. the mp3 fans and friends "
    "there";

std::string paragraph(const char* stretch, int words) {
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

void spokenToWritten(const std::string& text) {
    char* result = nemo_normalize_sentence(text.c_str());
    benchmark::DoNotOptimize(result);
    nemo_free_string(result);
}

void spokenExpression(const std::string& text) {
    char* result = nemo_normalize(text.c_str());
    benchmark::DoNotOptimize(result);
    nemo_free_string(result);
}

void writtenToSpoken(const std::string& text) {
    char* result = nemo_tn_normalize_sentence(text.c_str());
    benchmark::DoNotOptimize(result);
    nemo_free_string(result);
}

template <typename Normalize> double secondsOf(Normalize normalize, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    normalize(text);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Normalize> void lengths(benchmark::State& state, const char* stretch, Normalize normalize) {
    const auto text = paragraph(stretch, static_cast<int>(state.range(0)));
    for (auto _ : state)
        normalize(text);
}

template <typename Normalize> void lengthRatio(benchmark::State& state, const char* stretch, Normalize normalize) {
    const auto shorter = paragraph(stretch, 100);
    const auto longer = paragraph(stretch, 200);
    double shorterSeconds = 0;
    double longerSeconds = 0;
    for (auto _ : state) {
        shorterSeconds += secondsOf(normalize, shorter);
        longerSeconds += secondsOf(normalize, longer);
    }
    state.counters["ratio_200_to_100"] = longerSeconds / shorterSeconds;
}

void BM_SpokenToWrittenSentence(benchmark::State& state) { lengths(state, spokenStretch, spokenToWritten); }
void BM_SpokenToWrittenLengthRatio(benchmark::State& state) { lengthRatio(state, spokenStretch, spokenToWritten); }
void BM_WrittenToSpokenSentence(benchmark::State& state) { lengths(state, writtenStretch, writtenToSpoken); }
void BM_WrittenToSpokenLengthRatio(benchmark::State& state) { lengthRatio(state, writtenStretch, writtenToSpoken); }

void BM_SpokenCardinalLinearCost(benchmark::State& state) {
    bench::linearCost(state, "nineteen hundred ", spokenExpression);
}

BENCHMARK(BM_SpokenCardinalLinearCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpokenToWrittenSentence)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpokenToWrittenLengthRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrittenToSpokenSentence)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrittenToSpokenLengthRatio)->Unit(benchmark::kMillisecond);

} // namespace

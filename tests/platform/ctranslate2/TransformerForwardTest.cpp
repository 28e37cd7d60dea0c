/*
 * Compares the numerical parts of the runtime with slower-to-trust arithmetic kept simple: encoder
 * memories and decoder logits with a double-precision reference, and the logit helpers with plain
 * loops. The model tests encode a source, prepare cross-attention memories from it and then step
 * the decoder through its cache, checking each stage in turn. The math tests feed rows chosen for
 * their length and values, so that vectorised code and its leftover elements are both reached.
 * Agreement with the reference is within a tolerance, while the forms of one helper must agree
 * exactly.
 */
#include "platform/ctranslate2/TransformerMath.hpp"
#include "tests/platform/ctranslate2/TinyRuntime.hpp"
#include "tests/support/KernelForms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace platform::ctranslate2;

// The largest difference between the runtime's values and the reference's.
double largestDifference(const std::vector<float>& actual, const std::vector<double>& expected) {
    // A size mismatch is recorded as a failure, and the loop then stays within the shorter vector.
    // ASSERT_EQ cannot be used here, because it returns without a value.
    EXPECT_EQ(actual.size(), expected.size());
    double largest = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        largest = std::max(largest, std::fabs(actual[i] - expected[i]));
    return largest;
}

TEST(TransformerForward, EncoderOutputAndLogitsAgreeWithTheReferenceInEveryWeightType) {
    for (const auto& type : weightTypes) {
        SCOPED_TRACE(type.name);
        testsupport::TinyTranslationConfig config;
        config.weightType = type.code;
        // With two layers on each side, the output of one layer has to feed the next correctly,
        // and the cache has to keep the layers apart.
        config.encoderLayers = 2;
        config.decoderLayers = 2;
        TinyRuntime tiny(config);
        const std::vector<std::size_t> source{tiny.id("__en__"), tiny.id("\u2581a"), tiny.id("\u2581c"),
                                              tiny.id("\u2581b"), tiny.id("</s>")};

        const auto encoded = tiny.encoder().encode({source});
        const auto memory = tiny.reference.encode(source);
        EXPECT_LT(largestDifference(encoded[0].memory, memory), 1e-4);

        // Step 0 on the start token, then step 1 through the cache.
        const auto decoder = tiny.decoder();
        // The cross-attention memories are prepared once from the encoder output and reused at
        // every step. They come from the runtime's own encoding, so the logits below cover the
        // whole chain.
        const auto memories = decoder.prepare(encoded);
        DecoderCache cache;
        // The decoder takes its caches and memories as arrays with one pointer per row. Here there
        // is one row.
        DecoderCache* caches[] = {&cache};
        const CrossAttentionMemory* rows[] = {&memories[0]};
        std::vector<float> logits;
        const std::vector<std::size_t> inputs{tiny.id("</s>"), tiny.id("__de__"), tiny.id("\u2581d")};
        for (std::size_t step = 0; step < inputs.size(); ++step) {
            SCOPED_TRACE(step);
            decoder.step(std::span(&inputs[step], 1), step, caches, rows, logits);
            // The runtime gets one token per step and finds the earlier ones in its cache, while
            // the reference recomputes from the whole prefix. At step 2 that prefix is all three
            // inputs, so a wrong cache entry or position shows up as a difference.
            const auto expected =
                tiny.reference.logits(memory, std::vector<std::size_t>(inputs.begin(), inputs.begin() + step + 1));
            EXPECT_LT(largestDifference(logits, expected), 1e-4);
        }
    }
}

TEST(TransformerForward, SourcesEncodedTogetherStayApart) {
    TinyRuntime tiny;
    const std::vector<std::size_t> first{tiny.id("__en__"), tiny.id("\u2581a"), tiny.id("</s>")};
    const std::vector<std::size_t> second{tiny.id("__de__"), tiny.id("\u2581d"), tiny.id("\u2581d"), tiny.id("\u2581b"),
                                          tiny.id("</s>")};
    const auto together = tiny.encoder().encode({first, second});
    ASSERT_EQ(together.size(), 2u);
    EXPECT_EQ(together[0].length, 3u);
    EXPECT_EQ(together[1].length, 5u);
    // largestDifference also compares sizes, so the shorter source's memory must hold values for
    // its own 3 positions and no padding up to 5.
    EXPECT_LT(largestDifference(together[0].memory, tiny.reference.encode(first)), 1e-4);
    EXPECT_LT(largestDifference(together[1].memory, tiny.reference.encode(second)), 1e-4);

    // These inputs lie just outside what the model takes: a source with no tokens, 17 tokens where
    // there are 16 positions, and id 12 where twelve tokens make 11 the highest id.
    EXPECT_THROW(tiny.encoder().encode({{}}), std::invalid_argument);
    EXPECT_THROW(tiny.encoder().encode({std::vector<std::size_t>(17, 4)}), std::invalid_argument) << "16 positions";
    EXPECT_THROW(tiny.encoder().encode({{12}}), std::invalid_argument) << "12 tokens";
}

// The shift log-softmax takes off, against double precision: rows short and long (the tail past
// the vectorised part), of equal values, with one value far above the rest, and spanning more than
// the float exponential's range below the largest.
TEST(TransformerMath, TheLogSoftmaxShiftIsThatOfDoublePrecision) {
    // A fixed seed repeats the same values from run to run, so a failure can be reproduced.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> spread(-30.0f, 30.0f);
    std::vector<float> wide(1000);
    for (auto& v : wide)
        v = spread(random);
    // The values run from 0 down to -180. From index 21 on, at -105, the exponential is too small
    // for a float and adds nothing to the sum.
    std::vector<float> deep(37);
    for (std::size_t i = 0; i < deep.size(); ++i)
        deep[i] = -5.0f * static_cast<float>(i);
    // Some shifts are easy to work out: four zeros give log 4, about 1.386, and 128112 values of
    // -3 give -3 + log 128112, about 8.76. In the third row exp(1000) would overflow even a
    // double, so the largest value has to be taken out first.
    const std::vector<std::vector<float>> rows{{2.5f}, {0, 0, 0, 0}, {1000, 0, -1000},
                                               wide,   deep,         std::vector<float>(128112, -3.0f)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size());
        double largest = row[0];
        for (float v : row)
            largest = std::max(largest, static_cast<double>(v));
        // With the largest value subtracted, each exponent is at most 0 and each term at most 1.
        // The total is at least 1, so its logarithm is finite.
        double total = 0;
        for (float v : row)
            total += std::exp(static_cast<double>(v) - largest);
        const double expected = largest + std::log(total);
        // The tolerance is relative for large shifts and absolute for small ones: 2e-3 for a shift
        // of 1000, but 2e-6 for any shift within 1 of zero.
        EXPECT_NEAR(logSoftmaxShift(row), expected, 2e-6 * std::max(1.0, std::fabs(expected)));
    }
}

// The largest of finite values wherever it stands (every lane, the tail past them), among
// negative values only, at the extremes of float, and +0 over -0 in either order.
TEST(TransformerMath, TheLargestFiniteValueIsFoundAnywhere) {
    constexpr float lowest = std::numeric_limits<float>::lowest();
    for (const float base : {-1e6f, -3.5f, -std::numeric_limits<float>::denorm_min(), 0.5f}) {
        // The largest value visits every index of each size. 37 is 2 x 16 + 5, so its last
        // positions fall outside whole groups of 16.
        for (const std::size_t size : {1, 16, 37}) {
            for (std::size_t at = 0; at < size; ++at) {
                std::vector<float> values(size, base);
                // Odd places hold the lowest float, and even places hold base less 0 to 4, so base
                // itself is the highest filler. Writing base + 0.25 over one place then makes it
                // the single largest value.
                for (std::size_t i = 0; i < size; ++i)
                    values[i] = i % 2 ? lowest : base - static_cast<float>(i % 5);
                values[at] = base + 0.25f;
                EXPECT_EQ(largestFinite(values.data(), size), base + 0.25f) << base << " " << size << " " << at;
            }
        }
    }
    // The two zeros compare equal, so the sign bit is what tells them apart. The larger one counts
    // as +0 whether it comes after -0 or before it, and a lone -0 keeps its sign.
    const float zeros[] = {-0.0f, 0.0f, -0.0f, -1.0f};
    EXPECT_FALSE(std::signbit(largestFinite(zeros, 4)));
    EXPECT_FALSE(std::signbit(largestFinite(zeros + 1, 2)));
    EXPECT_TRUE(std::signbit(largestFinite(zeros, 1)));
    const float extremes[] = {lowest, std::numeric_limits<float>::max(), lowest};
    EXPECT_EQ(largestFinite(extremes, 3), std::numeric_limits<float>::max());
    // A search that started from 0, or from the smallest positive float, would return that start
    // value here instead of the element.
    EXPECT_EQ(largestFinite(extremes, 1), lowest);
}

// Every form of the logit passes this process runs gives the portable loops' bits: the shift of
// rows long and short, and finiteness with a bad value in the vectorised part or the tail.
TEST(TransformerMath, EveryLogitFormGivesThePortableBits) {
    EXPECT_TRUE(logitFormAvailable(bestLogitForm()));
    // The portable form is always in the list. The others join only if this machine can run them,
    // and a form left out is reported rather than failed.
    std::vector<std::pair<LogitForm, const char*>> forms{{LogitForm::portable, "portable"}};
    for (const auto& [form, name] : {std::pair{LogitForm::avx2, "avx2"}, {LogitForm::avx512, "avx512"}}) {
        if (logitFormAvailable(form))
            forms.emplace_back(form, name);
        else
            testsupport::tellFormNotRun("logit", name);
    }
    std::mt19937 random(5);
    std::uniform_real_distribution<float> spread(-40.0f, 40.0f);
    // The sizes sit on and around 16 and 256, so a row may end just before, at or just after a
    // full block.
    for (const std::size_t size : {1, 15, 16, 17, 255, 256, 257, 1000, 4099}) {
        std::vector<float> row(size);
        for (auto& v : row)
            v = spread(random);
        // The portable result is the yardstick. The overload without a form must equal it too,
        // whichever form it picks.
        const float shift = logSoftmaxShift(LogitForm::portable, row);
        EXPECT_EQ(logSoftmaxShift(row), shift) << size;
        for (const auto& [form, name] : forms) {
            SCOPED_TRACE(testing::Message() << size << " " << name);
            EXPECT_EQ(logSoftmaxShift(form, row), shift);
            EXPECT_TRUE(allFinite(form, row));
            for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
                // First, middle and last place: for 257 values these are 0, 128 and 256, the last
                // one past a full block. For a single value all three are the same place.
                for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
                    // Spoiling a fresh copy leaves exactly one bad value in the row, so it alone
                    // must be noticed.
                    auto spoiled = row;
                    spoiled[at] = bad;
                    EXPECT_FALSE(allFinite(form, spoiled)) << at;
                }
            }
        }
    }
}

} // namespace

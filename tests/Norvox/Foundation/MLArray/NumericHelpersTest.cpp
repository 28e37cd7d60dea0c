/*
 * Checks the per-frame argmax over logits arrays and the float helpers for L2 normalisation and
 * log-sum-exp. One builder fills a small padded array; the argmax tests read it in both
 * precisions, and the refusal test reuses it as the well-formed array whose frame count alone is
 * out of range. A refusal is a PlatformError, not an empty result.
 */
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/LogitsArgmax.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "platform/core/PlatformError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvox;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

namespace {

// [1, 3, 4] logits in the aligned layout (frame stride 16), one row per frame.
std::shared_ptr<MLMultiArray> logits(DataType type) {
    auto array = ANEMemoryUtils::createAlignedArray({1, 3, 4}, type, true);
    // Row 0 ties at indices 1 and 2, row 1 is all negative, so a search starting from 0 would find
    // no maximum, and row 2 peaks in its last column.
    const double rows[3][4] = {{0.5, 2, 2, -1}, {-3, -2, -1, -1.5}, {7, 0, 0, 8}};
    for (std::int64_t t = 0; t < 3; ++t) {
        for (std::int64_t v = 0; v < 4; ++v)
            array->setValue({0, t, v}, rows[t][v]);
    }
    return array;
}

} // namespace

TEST(LogitsArgmax, BestTokenPerFrameInBothPrecisions) {
    for (auto type : {DataType::float32, DataType::float16}) {
        auto array = logits(type);
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 3), (std::vector<int>{1, 2, 3})); // ties: lower index
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 1), (std::vector<int>{1}));
        EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*array, 0).empty());
    }
}

TEST(LogitsArgmax, RefusesWhatItCannotReadSafely) {
    MLMultiArray flat({3, 4}, DataType::float32), ints({1, 3, 4}, DataType::int32);
    float storage[12] = {};
    // Neighbouring values of a frame lie 3 floats apart here, so a row is not contiguous, though
    // the highest index, 2 * 1 + 3 * 3 = 11, is still inside storage.
    MLMultiArray strided(storage, {1, 3, 4}, DataType::float32, {12, 1, 3});
    auto good = logits(DataType::float32);
    const std::pair<const MLMultiArray*, std::int64_t> refused[] = {
        {&flat, 1}, {&ints, 1}, {&strided, 1}, {good.get(), 4}, {good.get(), -1}};
    for (auto [array, frames] : refused)
        EXPECT_THROW(LogitsArgmax::argmaxPerFrame(*array, frames), platform::PlatformError);
}

TEST(VDSPOperations, L2NormalizeAndLogSumExp) {
    auto unit = VDSPOperations::l2Normalize({3, 4});
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    // The norm is 0 here; dividing by it would give NaN.
    EXPECT_EQ(VDSPOperations::l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());

    EXPECT_NEAR(VDSPOperations::logSumExp({0, 0}), 0.6931472f, 1e-6);
    // exp(1000) overflows a float, so a direct sum would give infinity instead of 1000 + ln 2.
    EXPECT_NEAR(VDSPOperations::logSumExp({1000, 1000}), 1000.6931f, 1e-3);
    EXPECT_NEAR(VDSPOperations::logSumExp({-5}), -5.0f, 1e-6);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp({inf, 0})));
}

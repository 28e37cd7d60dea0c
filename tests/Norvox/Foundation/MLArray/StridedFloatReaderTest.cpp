/*
 * Checks that the reader turns row and column positions into the right storage positions when rows
 * are padded, for the platform's element types. An aligned array is filled through setValue, then
 * read back through single elements, logical flat indices and strided copies, and the three views
 * must agree. The shape test is covered too, including an array of the wrong rank.
 */
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <vector>

using norvox::StridedFloatReader;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Gives distinct whole numbers from -5 at (0, 0) to 18 at (2, 3), so a misplaced read shows and
// exact comparison works.
float valueAt(std::int64_t row, std::int64_t column) { return static_cast<float>(row * 10 + column - 5); }

} // namespace

TEST(StridedFloatReader, ReadsEveryElementTypeThroughPaddedStrides) {
    for (const auto type : platform::coreml::allDataTypes) {
        SCOPED_TRACE(static_cast<int>(type));
        // [1, 3, 4] with rows 16 elements apart: a reader that ignored the strides reads padding.
        const auto array = norvox::ANEMemoryUtils::createAlignedArray({1, 3, 4}, type, true);
        ASSERT_GT(array->strides()[1], 4);
        for (std::int64_t row = 0; row < 3; ++row) {
            for (std::int64_t column = 0; column < 4; ++column)
                array->setValue({0, row, column}, valueAt(row, column));
        }
        const StridedFloatReader reader(*array);
        EXPECT_TRUE(reader.covers(3, 4));
        EXPECT_FALSE(reader.covers(4, 4));
        EXPECT_FALSE(reader.covers(3, 5));
        EXPECT_EQ(reader.count(), 12);
        for (std::int64_t row = 0; row < 3; ++row) {
            for (std::int64_t column = 0; column < 4; ++column) {
                EXPECT_EQ(reader.at(row, column), valueAt(row, column));
                // flat counts logical elements without padding: index 4 is (1, 0), though that
                // value is stored 16 elements in.
                EXPECT_EQ(reader.flat(row * 4 + column), valueAt(row, column));
            }
        }
        std::vector<float> row(4), column(3);
        reader.copy(array->strides()[1], array->strides()[2], 4, row.data());
        EXPECT_EQ(row, (std::vector<float>{valueAt(1, 0), valueAt(1, 1), valueAt(1, 2), valueAt(1, 3)}));
        // Stepping by the row stride gathers column 2: -3, 7 and 17.
        reader.copy(2 * array->strides()[2], array->strides()[1], 3, column.data());
        EXPECT_EQ(column, (std::vector<float>{valueAt(0, 2), valueAt(1, 2), valueAt(2, 2)}));
    }
    const MLMultiArray plane({3, 4}, MLMultiArrayDataType::float32);
    EXPECT_FALSE(StridedFloatReader(plane).covers(1, 1)); // rank 2 is no rank-3 plane
}

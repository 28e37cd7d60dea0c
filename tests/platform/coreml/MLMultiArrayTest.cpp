/*
 * Checks a strided multi-array from its element type codes up to typed reads of its contents. Some
 * arrays allocate their own storage and others wrap caller memory with explicit strides, where a
 * deallocator tells when the array lets go. Elements go in and out as doubles, by row-major
 * position or by index list, and the stored type decides how a value is converted. Refused
 * layouts, indices and types surface as PlatformError.
 */
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLShapedArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

using namespace platform::coreml;
using platform::PlatformError;

// In these rows the raw value modulo 65536 is eight times the element size: 65552 leaves 16 for 2
// bytes, and 131104 leaves 32 for 4.
TEST(MLMultiArrayDataType, RawValuesSizesAndNames) {
    struct Case {
        MLMultiArrayDataType type;
        int raw;
        std::size_t size;
        const char* name;
    };
    for (auto c : {Case{MLMultiArrayDataType::float16, 65552, 2, "float16"},
                   Case{MLMultiArrayDataType::float32, 65568, 4, "float32"},
                   Case{MLMultiArrayDataType::float64, 65600, 8, "float64"},
                   Case{MLMultiArrayDataType::int32, 131104, 4, "int32"}}) {
        EXPECT_EQ(rawValue(c.type), c.raw);
        EXPECT_EQ(dataTypeFromRawValue(c.raw), c.type);
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_EQ(name(c.type), c.name);
        EXPECT_EQ(dataTypeFromName(c.name), c.type);
    }
    // A failed lookup gives an empty result instead of throwing, and name matching is
    // case-sensitive.
    EXPECT_FALSE(dataTypeFromRawValue(65536));
    EXPECT_FALSE(dataTypeFromName("Float32"));
}

TEST(MLMultiArray, AllocatesZeroedPackedStorage) {
    MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::float32);
    // Strides count elements, not bytes, and build up from the last dimension: 1, then 4, then 3 *
    // 4 = 12.
    EXPECT_EQ(array.strides(), (MLMultiArray::Shape{12, 4, 1}));
    EXPECT_EQ(array.count(), 24);
    EXPECT_EQ(array.storageSpan(), 24);
    EXPECT_TRUE(array.isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    for (std::int64_t i = 0; i < array.count(); ++i)
        ASSERT_EQ(array.value(i), 0.0);
}

TEST(MLMultiArray, RefusesInconsistentLayouts) {
    float storage[8] = {};
    struct Case {
        const char* what;
        void* data;
        MLMultiArray::Shape shape;
        MLMultiArray::Shape strides;
        // Held as an int so that a case can cast a number that is no enumerator, such as 12345.
        int rawType;
    };
    // This is 2^62 - 1. Times 4 it overflows the element count. As a stride over dimension 4 it
    // overflows the last offset, 3 * huge + 1, although that shape holds just 8 elements.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    for (const auto& c : {
             Case{"empty shape", storage, {}, {}, 65568},
             Case{"length mismatch", storage, {2, 4}, {4}, 65568},
             Case{"negative dimension", storage, {-1, 4}, {4, 1}, 65568},
             Case{"unknown type", storage, {8}, {1}, 12345},
             Case{"no storage", nullptr, {8}, {1}, 65568},
             Case{"count overflow", storage, {huge, 4}, {4, 1}, 65568},
             Case{"offset overflow", storage, {4, 2}, {huge, 1}, 65568},
         }) {
        // A constructor that throws must leave the storage with the caller, so the deallocator may
        // not run on a refused layout.
        int deallocations = 0;
        try {
            MLMultiArray array(c.data, c.shape, static_cast<MLMultiArrayDataType>(c.rawType), c.strides,
                               [&](void*) { ++deallocations; });
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), MLModelErrorDomain) << c.what;
            EXPECT_NE(std::string(error.what()).find("Invalid multi-array"), std::string::npos) << c.what;
        }
        EXPECT_EQ(deallocations, 0) << c.what;
    }
    EXPECT_THROW(MLMultiArray({1, -3}, MLMultiArrayDataType::float32), PlatformError);
    // An array with a zero dimension is valid and holds nothing.
    MLMultiArray empty(nullptr, {0, 5}, MLMultiArrayDataType::float32, {5, 1});
    // Null storage is accepted here because the count is 0, while the same null with shape {8} is
    // refused above.
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.storageSpan(), 0);
}

TEST(MLMultiArray, DeallocatorRunsOnceWhenTheLastReferenceGoes) {
    int deallocations = 0;
    void* freed = nullptr;
    // The unique_ptr keeps ownership, so the deallocator below just records its call and must not
    // free the memory.
    auto storage = std::make_unique<float[]>(4);
    auto array = std::make_shared<MLMultiArray>(storage.get(), MLMultiArray::Shape{4}, MLMultiArrayDataType::float32,
                                                MLMultiArray::Shape{1}, [&](void* bytes) {
                                                    ++deallocations;
                                                    freed = bytes;
                                                });
    auto second = array;
    array.reset();
    EXPECT_EQ(deallocations, 0);
    second.reset();
    EXPECT_EQ(deallocations, 1);
    EXPECT_EQ(freed, storage.get());
}

TEST(MLMultiArray, ElementsMapThroughTheStrides) {
    // A padded [2, 3] layout (row stride 4), a transposed one, and one with a negative row stride.
    float storage[12];
    // Each element equals its own offset, so the expected lists below read directly as offsets
    // into storage.
    for (int i = 0; i < 12; ++i)
        storage[i] = static_cast<float>(i);
    struct Case {
        const char* what;
        float* data;
        MLMultiArray::Shape strides;
        std::vector<double> rowMajor;
        // The expected spans match the largest product of a dimension and its stride: padded gives
        // 2 * 4 = 8, which counts the padding after the last row, transposed 3 * 2 = 6, and
        // negative 3 * 1 = 3, which leaves out the row before the base pointer.
        std::int64_t span;
    };
    for (const auto& c : {Case{"padded", storage, {4, 1}, {0, 1, 2, 4, 5, 6}, 8},
                          Case{"transposed", storage, {1, 2}, {0, 2, 4, 1, 3, 5}, 6},
                          Case{"negative", storage + 8, {-4, 1}, {8, 9, 10, 4, 5, 6}, 3}}) {
        MLMultiArray array(c.data, {2, 3}, MLMultiArrayDataType::float32, c.strides);
        EXPECT_EQ(array.storageSpan(), c.span) << c.what;
        // The transposed layout has no gaps, yet it is not contiguous because its elements are not
        // in row-major order.
        EXPECT_FALSE(array.isContiguous()) << c.what;
        for (std::int64_t i = 0; i < 6; ++i)
            EXPECT_EQ(array.value(i), c.rowMajor[i]) << c.what << " " << i;
        EXPECT_EQ(array.value({1, 2}), c.rowMajor[5]) << c.what;
    }
    MLMultiArray padded(storage, {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    padded.setValue({1, 0}, 42);
    EXPECT_EQ(storage[4], 42.0f);
    EXPECT_EQ(storage[3], 3.0f); // padding untouched
    EXPECT_THROW(padded.value(6), PlatformError);
    EXPECT_THROW(padded.value(-1), PlatformError);
    // Column 3 would land on offset 3, inside the storage but in the padding, so indices are
    // checked against the shape.
    EXPECT_THROW(padded.value({0, 3}), PlatformError);
    EXPECT_THROW(padded.value({1}), PlatformError);
}

TEST(MLMultiArray, SettingConvertsSafely) {
    MLMultiArray ints({5}, MLMultiArrayDataType::int32);
    // Fractions truncate toward zero, values out of range clamp to the int32 limits, and NaN
    // becomes 0.
    const double values[] = {2.9, -2.9, 1e20, -1e20, std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 5; ++i)
        ints.setValue(i, values[i]);
    const auto* stored = static_cast<const std::int32_t*>(ints.dataPointer());
    EXPECT_EQ(std::vector<std::int32_t>(stored, stored + 5),
              (std::vector<std::int32_t>{2, -2, std::numeric_limits<std::int32_t>::max(),
                                         std::numeric_limits<std::int32_t>::min(), 0}));

    MLMultiArray floats({2}, MLMultiArrayDataType::float32);
    floats.setValue(0, 1e300);
    floats.setValue(1, 0.1);
    EXPECT_EQ(floats.value(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(floats.value(1), static_cast<double>(0.1f));

    // 65504 is the largest finite half and 2^-24 the smallest subnormal, so both survive exactly,
    // while 70000 becomes infinity.
    MLMultiArray halves({3}, MLMultiArrayDataType::float16);
    halves.setValue(0, 65504);
    halves.setValue(1, -std::ldexp(1.0, -24));
    halves.setValue(2, 70000);
    EXPECT_EQ(halves.value(0), 65504);
    EXPECT_EQ(halves.value(1), -std::ldexp(1.0, -24));
    EXPECT_EQ(halves.value(2), std::numeric_limits<double>::infinity());
}

TEST(MLMultiArray, CopiesAcrossLayoutsAndTypes) {
    float padded[8] = {1, 2, 3, -1, 4, 5, 6, -1};
    MLMultiArray source(padded, {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    auto copy = source.copy();
    EXPECT_TRUE(copy->isContiguous());
    MLMultiArray doubles({2, 3}, MLMultiArrayDataType::float64);
    doubles.copyElements(*copy);
    for (std::int64_t i = 0; i < 6; ++i)
        EXPECT_EQ(doubles.value(i), static_cast<double>(i + 1));
    // Both shapes hold 6 elements, so it is the shape that must match, not the count.
    MLMultiArray wrong({3, 2}, MLMultiArrayDataType::float32);
    EXPECT_THROW(wrong.copyElements(source), PlatformError);
}

TEST(MLShapedArray, ScalarsInRowMajorOrderOfTheRightTypeOnly) {
    float padded[8] = {1, 2, 3, -1, 4, 5, 6, -1};
    MLMultiArray strided(padded, {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    MLShapedArray<float> floats(strided);
    EXPECT_EQ(floats.shape(), (MLMultiArray::Shape{2, 3}));
    EXPECT_EQ(floats.scalars(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The element type must match exactly: int32 is refused although it is as wide as float32. The
    // braces matter, since with parentheses the statement would declare a new variable named
    // strided.
    EXPECT_THROW(MLShapedArray<Float16>{strided}, PlatformError);
    EXPECT_THROW(MLShapedArray<std::int32_t>{strided}, PlatformError);

    MLMultiArray halves({2}, MLMultiArrayDataType::float16);
    halves.setValue(1, -0.5);
    MLShapedArray<Float16> typed(halves);
    EXPECT_EQ(typed.scalars()[1].toFloat(), -0.5f);
    EXPECT_EQ(typed.scalars()[1], Float16::fromFloat(-0.5f));
}

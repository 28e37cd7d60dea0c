/*
 * Checks the builders and readers of two array families, legacy and v3, against each other. Most
 * tests loop over a table of function pointers so that both families face the same expectations;
 * the stride rule for size-zero dimensions is where they differ and is tested separately. Arrays
 * with padded rows show that strides are honoured when elements are copied or read.
 */
#include "Norvox/TTS/Kokoro/KokoroAneArrays.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Arrays.hpp"
#include "tests/support/MultiArrays.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace legacy = norvox::KokoroAneArrays;
namespace v3 = norvox::KokoroAneV3Arrays;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

namespace {

// A float32 array of shape [2, 3] whose rows are padded to 5 elements, holding 1 ... 6.
struct PaddedSource {
    // The -1 entries are padding: with strides {5, 1} row 1 starts at offset 5, which holds 4. Any
    // -1 in a result means the strides were ignored. The storage has to be declared before the
    // array, which takes its data pointer during construction.
    std::vector<float> storage{1, 2, 3, -1, -1, 4, 5, 6, -1, -1};
    MLMultiArray array{storage.data(), {2, 3}, DataType::float32, {5, 1}};
};

// One family's builders, so each behaviour is checked for both.
struct Family {
    // The entries in families() are positional, so the order of these fields must match theirs.
    const char* name;
    std::shared_ptr<MLMultiArray> (*float32FromValues)(const MLMultiArray::Shape&, std::span<const float>);
    std::shared_ptr<MLMultiArray> (*float16FromValues)(const MLMultiArray::Shape&, std::span<const float>);
    std::shared_ptr<MLMultiArray> (*int32FromValues)(const MLMultiArray::Shape&, std::span<const std::int32_t>);
    std::shared_ptr<MLMultiArray> (*float32FromArray)(const MLMultiArray::Shape&, const MLMultiArray&);
    std::shared_ptr<MLMultiArray> (*float16FromArray)(const MLMultiArray::Shape&, const MLMultiArray&);
    std::vector<float> (*readFloats)(const MLMultiArray&);
    bool (*isContiguous)(const MLMultiArray&);
};

const std::vector<Family>& families() {
    // float32Array and float16Array appear twice in each entry because they are overloaded; the
    // type of the field being filled selects the version taking values or the one taking an array.
    static const std::vector<Family> list{
        {"legacy", legacy::float32Array, legacy::float16Array, legacy::int32Array, legacy::float32Array,
         legacy::float16Array, legacy::readFloats, legacy::isContiguous},
        {"v3", v3::float32Array, v3::float16Array, v3::int32Array, v3::float32Array, v3::float16Array, v3::readFloats,
         v3::isContiguous},
    };
    return list;
}

} // namespace

TEST(KokoroAneArrays, MakeArrayOwnsAZeroFilledAlignedRowMajorBlock) {
    struct Case {
        MLMultiArray::Shape shape;
        DataType type;
        MLMultiArray::Shape strides;
    };
    // A stride is the product of the sizes after it: {2, 3, 4} gives 3 * 4 = 12, then 4, then 1.
    for (const auto& c : std::vector<Case>{{{1, 128}, DataType::float16, {128, 1}},
                                           {{2, 3, 4}, DataType::float32, {12, 4, 1}},
                                           {{3}, DataType::float64, {1}},
                                           {{2, 2}, DataType::int32, {2, 1}}}) {
        const auto array = legacy::makeArray(c.shape, c.type);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->dataType(), c.type);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        // The data and the 16,384 bytes of slack behind it are zero (and readable).
        const auto bytes = static_cast<std::size_t>(array->count()) * platform::coreml::elementSize(c.type);
        const auto* block = static_cast<const unsigned char*>(array->dataPointer());
        // Bytes that are not zero are counted and checked once, so a bad block gives one failure
        // instead of thousands.
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < bytes + legacy::slackBytes; ++i)
            nonZero += block[i] != 0;
        EXPECT_EQ(nonZero, 0u);
    }
}

TEST(KokoroAneArrays, BuildersAndReadersAgreeInBothFamilies) {
    for (const auto& f : families()) {
        SCOPED_TRACE(f.name);
        // 65504 is the largest finite half-precision value, so it must survive the float16 round
        // trip unchanged.
        const std::vector<float> values{1.0f, 0.1f, -2.5f, 65504.0f};
        EXPECT_EQ(f.readFloats(*f.float32FromValues({2, 2}, values)), values);
        // Half precision: 1.0 exactly, 0.1 as its nearest half.
        EXPECT_EQ(f.readFloats(*f.float16FromValues({1, 4}, values)),
                  (std::vector<float>{1.0f, 0.0999755859375f, -2.5f, 65504.0f}));
        const auto ids = f.int32FromValues({1, 3}, std::vector<std::int32_t>{7, -1, 177});
        EXPECT_EQ(ids->dataType(), DataType::int32);
        EXPECT_EQ(f.readFloats(*ids), (std::vector<float>{7, -1, 177}));

        // A padded float32 source comes out in row-major element order, in either target type.
        const PaddedSource padded;
        EXPECT_FALSE(f.isContiguous(padded.array));
        EXPECT_EQ(f.readFloats(padded.array), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(f.readFloats(*f.float32FromArray({2, 3}, padded.array)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        // The target shape {6} differs from the source's {2, 3}; only the element count has to
        // agree.
        EXPECT_EQ(f.readFloats(*f.float16FromArray({6}, padded.array)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        // Contiguous sources: same type, both conversions and an int32 source element by element.
        const auto half = f.float16FromValues({3}, std::vector<float>{0.5f, 2, 3});
        EXPECT_EQ(f.readFloats(*f.float32FromArray({3}, *half)), (std::vector<float>{0.5f, 2, 3}));
        EXPECT_EQ(f.readFloats(*f.float16FromArray({3}, *half)), (std::vector<float>{0.5f, 2, 3}));
        EXPECT_EQ(f.readFloats(*f.float32FromArray({1, 3}, *ids)), (std::vector<float>{7, -1, 177}));

        // A size-1 dimension may have any stride.
        std::vector<float> row{1, 2, 3, 4, 5};
        // The stride 99 is never stepped over, since the only index in that dimension is 0, so the
        // five floats still lie side by side.
        const MLMultiArray odd(row.data(), {1, 5}, DataType::float32, {99, 1});
        EXPECT_TRUE(f.isContiguous(odd));
        EXPECT_EQ(f.readFloats(odd), row);

        // With no elements the data pointer may be null, so reading must return before touching
        // it.
        const MLMultiArray empty(nullptr, {0, 4}, DataType::float32, {4, 1});
        EXPECT_TRUE(f.readFloats(empty).empty());
    }
}

TEST(KokoroAneArrays, SizeZeroDimensionsFollowEachFamilysStrideRule) {
    // The legacy test counts a size-0 dimension as 1; the v3 one multiplies by 0, so every
    // dimension before it must have stride 0.
    const MLMultiArray packed(nullptr, {2, 0, 3}, DataType::float32, {3, 3, 1});
    const MLMultiArray zeroed(nullptr, {2, 0, 3}, DataType::float32, {0, 3, 1});
    EXPECT_TRUE(legacy::isContiguous(packed));
    EXPECT_FALSE(v3::isContiguous(packed));
    EXPECT_FALSE(legacy::isContiguous(zeroed));
    EXPECT_TRUE(v3::isContiguous(zeroed));
}

TEST(KokoroAneArrays, ACountOtherThanTheShapesIsRefused) {
    for (const auto& f : families()) {
        SCOPED_TRACE(f.name);
        // Parentheses matter here: braces would make a list of the two values 5 and 1 instead of
        // five ones.
        const std::vector<float> five(5, 1.0f);
        const PaddedSource padded; // 6 elements
        // Caught by hand because the message is checked as well: it must name both the number of
        // values given and the number the shape needs.
        try {
            f.float32FromValues({2, 3}, five);
            ADD_FAILURE() << "no failure";
        } catch (const std::length_error& error) {
            EXPECT_NE(std::string(error.what()).find("5 values for a shape of 6 elements"), std::string::npos)
                << error.what();
        }
        EXPECT_THROW(f.float16FromValues({1, 6}, five), std::length_error);
        EXPECT_THROW(f.int32FromValues({4}, std::vector<std::int32_t>{1}), std::length_error);
        EXPECT_THROW(f.float32FromArray({7}, padded.array), std::length_error);
        EXPECT_THROW(f.float16FromArray({5}, padded.array), std::length_error);
    }
}

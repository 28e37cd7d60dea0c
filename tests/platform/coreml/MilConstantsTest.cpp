/*
 * Checks how compressed constants are expanded and how malformed ones are refused. The first test
 * writes one program in the iOS 16 syntax and one in the iOS 18 syntax, returns the constants
 * themselves as results and compares them with values worked out by hand. The second puts one
 * faulty statement at a time into a small program and expects an error whose text names the fault.
 */
#include "platform/core/PlatformError.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace testsupport::mil;
using testsupport::elements;

// The compressed weight forms, each expanded at load and given back as a result.
TEST(MilConstants, CompressedWeightsExpandAtLoad) {
    testsupport::TempDir dir;
    // iOS 16 writes constexpr parameters as attributes; iOS 18 as arguments.
    MilWriter old("ios16");
    // No constant reads this input, so the results depend only on the statements that follow.
    old.input("x", "fp32", {1});
    // The zero point 1 is shared and each row has its own scale. Row 0 gives (-3 - 1) * 0.5 = -2,
    // then -0.5 and 2; row 1 gives (10 - 1) * 2 = 18, then 0 and (-128 - 1) * 2 = -258, which
    // needs a type wider than the stored int8.
    old.raw("tensor<fp16, [2, 3]> affine = constexpr_affine_dequantize()[axis = int32(0), name = string(\"a\"), "
            "quantized_data = " +
            old.blob("int8", {2, 3}, {-3, 0, 5, 10, 1, -128}) +
            ", scale = tensor<fp16, [2]>([0x1p-1, 0x1p+1]), zero_point = int8(1)];");
    // A 2-bit palette: 5 indices 3, 0, 1, 2, 3 packed from the low bits: 0b10010011, 0b00000011.
    old.raw("tensor<fp32, [5]> palette = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([147, 3]), lut = "
            "tensor<fp32, [4]>([-1, "
            "0, 0.5, 8]), name = string(\"p\"), shape = tensor<uint32, [1]>([5])];");
    // The mask byte is read from its low bit, so 37 sets elements 0, 2 and 5, which take 4, 5 and
    // 6 in that order. The two bits left over in the byte belong to no element.
    old.raw("tensor<fp32, [2, 3]> sparse = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([37]), name = "
            "string(\"s\"), "
            "nonzero_data = tensor<fp32, [3]>([4, 5, 6]), shape = tensor<uint32, [2]>([2, 3])];");
    // The hexadecimal literals are 1.5, -0.25 and 1024, which both half and single precision hold
    // exactly.
    old.raw("tensor<fp32, [3]> widened = constexpr_cast()[name = string(\"c\"), output_dtype = string(\"fp32\"), "
            "source_val = "
            "tensor<fp16, [3]>([0x1.8p+0, -0x1p-2, 0x1p+10])];");
    old.returns({"affine", "palette", "sparse", "widened"});
    const auto first = predict(old.write(dir.path(), "Old"), {{"x", array("fp32", {1}, {0})}});
    // Exact comparison works because every expected value can be held in half precision.
    EXPECT_EQ(elements(*first.at("affine")), (std::vector<double>{-2, -0.5, 2, 18, 0, -258}));
    // The values are compared as doubles, which says nothing of the stored type, so that is
    // checked apart.
    EXPECT_EQ(first.at("affine")->dataType(), platform::coreml::MLMultiArrayDataType::float16);
    EXPECT_EQ(elements(*first.at("palette")), (std::vector<double>{8, -1, 0, 0.5, 8}));
    EXPECT_EQ(elements(*first.at("sparse")), (std::vector<double>{4, 0, 5, 0, 0, 6})); // mask 0b100101
    EXPECT_EQ(elements(*first.at("widened")), (std::vector<double>{1.5, -0.25, 1024}));

    MilWriter mil("ios18");
    mil.input("x", "fp32", {1});
    // Blocks of 2 × 2 with their own scale and offset, over int4 data.
    mil.raw("tensor<fp32, [2, 4]> blocks = constexpr_blockwise_shift_scale(data = " +
            mil.blob("int4", {2, 4}, {-8, 7, 1, 2, 3, -1, 0, 5}) +
            ", offset = tensor<fp32, [1, 2]>([1, -1]), scale = tensor<fp32, [1, 2]>([0x1p-1, 0x1p+1]))[name = "
            "string(\"b\")];");
    // Tables per group of two rows, each index giving a vector of two along axis 1.
    mil.raw(
        "tensor<fp32, [4, 2]> grouped = constexpr_lut_to_dense(indices = tensor<uint1, [4, 1]>([1, 0, 0, 1]), lut = "
        "tensor<fp32, [2, 1, 2, 2]>([0, 1, 2, 3, 10, 11, 12, 13]), vector_axis = int32(1))[name = string(\"g\")];");
    // With a uint1 mask the shape comes from the mask itself, and the values fill the set
    // positions in row-major order.
    mil.raw("tensor<fp32, [2, 2]> masked = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 2]>([0, 1, 1, 0]), "
            "nonzero_data = "
            "tensor<fp32, [2]>([7, 9]))[name = string(\"m\")];");
    mil.returns({"blocks", "grouped", "masked"});
    const auto second = predict(mil.write(dir.path(), "New"), {{"x", array("fp32", {1}, {0})}});
    // Columns 0 and 1 use offset 1 and scale 0.5, columns 2 and 3 offset -1 and scale 2: -8
    // becomes (-8 - 1) * 0.5 = -4.5, and 5 becomes (5 + 1) * 2 = 12.
    EXPECT_EQ(elements(*second.at("blocks")), (std::vector<double>{-4.5, 3, 4, 6, 1, -1, 2, 12}));
    // Rows 0 and 1 use the table {[0, 1], [2, 3]}, rows 2 and 3 the table {[10, 11], [12, 13]}.
    // The indices 1, 0, 0, 1 therefore give [2, 3], [0, 1], [10, 11], [12, 13].
    EXPECT_EQ(elements(*second.at("grouped")), (std::vector<double>{2, 3, 0, 1, 10, 11, 12, 13}));
    EXPECT_EQ(elements(*second.at("masked")), (std::vector<double>{0, 7, 9, 0}));
}

TEST(MilConstants, MalformedCompressedWeightsFailTheLoad) {
    const struct {
        const char* what;
        // Written in the iOS 16 opset. The counts are chosen to miss by a clear rule: nine 1-bit
        // indices need two bytes and get one, and the mask 15 sets four bits for two values.
        std::string statement;
        // A part of the expected error text, so that a statement refused for some other reason
        // does not pass.
        const char* message;
    } cases[] = {
        {"table size not a power of two",
         "tensor<fp32, [2]> p = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([0]), lut = tensor<fp32, "
         "[3]>([1, 2, 3]), shape "
         "= tensor<uint32, [1]>([2])];",
         "needs a table of 2, 4, 16, 64 or 256 entries"},
        {"too few packed indices",
         "tensor<fp32, [9]> p = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([0]), lut = tensor<fp32, "
         "[2]>([1, 2]), shape = "
         "tensor<uint32, [1]>([9])];",
         "needs uint8 indices holding 9 packed 1-bit values"},
        {"huge shape",
         "tensor<fp32, [2147483647, 2147483647]> p = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([0]), lut = "
         "tensor<fp32, "
         "[2]>([1, 2]), shape = tensor<uint32, [2]>([2147483647, 2147483647])];",
         "more than this runtime allows"},
        {"table vectors of no elements",
         "tensor<fp32, [2]> p = constexpr_lut_to_dense()[indices = tensor<uint1, [2]>([0, 1]), lut = tensor<fp32, "
         "[1, 2, 0]>([])];",
         "needs vectors of at least one element"},
        {"mask and values disagree",
         "tensor<fp32, [4]> s = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([15]), nonzero_data = "
         "tensor<fp32, [2]>([1, 2]), "
         "shape = tensor<uint32, [1]>([4])];",
         "has more set mask bits than non-zero values"},
        {"scale per channel of another length",
         "tensor<fp32, [2, 2]> a = constexpr_affine_dequantize()[axis = int32(1), quantized_data = tensor<int8, [2, "
         "2]>([1, 2, 3, 4]), "
         "scale = tensor<fp32, [3]>([1, 2, 3]), zero_point = int8(0)];",
         "needs a zero point and a scale with one value or one per channel of axis 1"},
        {"declared type of the result",
         "tensor<fp16, [2]> c = constexpr_cast()[output_dtype = string(\"fp32\"), source_val = tensor<fp16, [2]>([1, "
         "2])];",
         "gives tensor<fp32, [2]> where the program declares tensor<fp16, [2]>"},
        {"computed operand", "tensor<fp32, [1]> c = constexpr_cast()[output_dtype = string(\"fp32\"), source_val = x];",
         "takes source_val, which is not a constant"},
    };
    testsupport::TempDir dir;
    registerMLProgramFormat();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        MilWriter mil("ios16");
        // The case with a computed operand casts this input, which has no value until a prediction
        // runs.
        mil.input("x", "fp16", {1});
        mil.raw(each.statement);
        // The program returns its input and not the faulty constant, so the error has to come even
        // though no result uses the statement.
        mil.returns({"x"});
        try {
            // No inputs are given because the load is expected to fail before they matter.
            predict(mil.write(dir.path(), "Bad"), {});
            // Records the failure without throwing, so the loop still goes on to the other cases.
            ADD_FAILURE() << "loaded";
        } catch (const platform::PlatformError& error) {
            EXPECT_NE(error.localizedDescription().find(each.message), std::string::npos)
                << error.localizedDescription();
        }
        // Each case writes its bundle under the same name, so the old one is cleared away before
        // the next.
        std::filesystem::remove_all(dir.path() / "Bad.mlmodelc");
    }
}

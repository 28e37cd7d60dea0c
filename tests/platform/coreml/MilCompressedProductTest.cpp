/*
 * Checks that a program multiplying, gathering from or convolving with a compressed weight gives
 * what the dense weight gives. The first two tests walk one table of weight forms: each form
 * writes a statement defining "w", the program returns "w" next to its results, and the expected
 * values are computed from that returned copy. The convolution test feeds the returned weight to a
 * second program as a plain constant. The last two tests cover constants built from other
 * constants, and the memory that loading a large quantized weight takes.
 */
#include "platform/core/Files.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

using namespace testsupport::mil;
using testsupport::elements;
using Shape = std::vector<std::int64_t>;

namespace {

// The statements below spell the shape as the literal [37, 64], so these values and that text must
// change together. The forms also need 64 to split evenly into 2 blocks of 32, 16 blocks of 4 and
// 32 vectors of two.
constexpr std::int64_t weightRows = 37, weightColumns = 64;

// Both bounds are inclusive, so -128 and 127 cover the whole of int8. The seed makes a run
// repeatable, but the standard leaves the mapping from engine to distribution to the library, so
// the numbers can differ between platforms and are not to be written into expectations.
std::vector<double> integerNoise(std::size_t count, int lowest, int highest, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> pick(lowest, highest);
    std::vector<double> values(count);
    for (auto& v : values)
        v = pick(random);
    return values;
}

// A compressed [weightRows, weightColumns] weight, written by `declare` as the variable "w".
struct WeightForm {
    const char* name;
    // Decides the syntax `declare` has to use: the ios16 forms pass parameters as attributes in
    // square brackets, the ios18 ones as arguments in parentheses.
    const char* opset;
    // Must repeat the element type written inside `declare`, since the gather test declares its
    // result with it.
    const char* type; // of the weight
    // Has to run before an operation names "w", because it appends the statement that defines it.
    std::function<void(MilWriter&)> declare;
};

const WeightForm weightForms[] = {
    {"int8 per channel, fp16 scale", "ios16", "fp16",
     [](MilWriter& mil) {
         // Each row has its own scale and zero point along axis 0, 37 of each, and an element is
         // (code - zero point) * scale.
         mil.raw("tensor<fp16, [37, 64]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), "
                 "quantized_data = " +
                 mil.blob("int8", {weightRows, weightColumns}, integerNoise(weightRows * weightColumns, -128, 127, 1)) +
                 ", scale = " + mil.blob("fp16", {weightRows}, noise(weightRows, 0.05, 2)) +
                 ", zero_point = " + mil.blob("int8", {weightRows}, integerNoise(weightRows, -5, 5, 3)) + "];");
     }},
    {"uint8 per tensor", "ios16", "fp32",
     [](MilWriter& mil) {
         // One scale and one zero point serve all the elements: with 2^-7 and 128, the codes 0 to
         // 255 become -1 to 0.9921875.
         mil.raw("tensor<fp32, [37, 64]> w = constexpr_affine_dequantize()[axis = int32(1), name = string(\"w\"), "
                 "quantized_data = " +
                 mil.blob("uint8", {weightRows, weightColumns}, integerNoise(weightRows * weightColumns, 0, 255, 4)) +
                 ", scale = fp32(0x1p-7), zero_point = uint8(128)];");
     }},
    {"int4 blocks of 32 with offsets", "ios18", "fp16",
     [](MilWriter& mil) {
         // Two scales and offsets per row over 64 columns make blocks of 32, so column 40 uses
         // entry 1 of its row. The offset is subtracted from the code before scaling.
         mil.raw("tensor<fp16, [37, 64]> w = constexpr_blockwise_shift_scale(data = " +
                 mil.blob("int4", {weightRows, weightColumns}, integerNoise(weightRows * weightColumns, -8, 7, 5)) +
                 ", offset = " + mil.blob("int4", {weightRows, 2}, integerNoise(weightRows * 2, -2, 2, 6)) +
                 ", scale = " + mil.blob("fp16", {weightRows, 2}, noise(weightRows * 2, 0.1, 7)) +
                 ")[name = string(\"w\")];");
     }},
    {"uint4 blocks of 4", "ios18", "fp32",
     [](MilWriter& mil) {
         // Sixteen scales per row make blocks of 4 columns: column 13 takes scale 3. Without an
         // offset the codes 0 to 15 are scaled as they are.
         mil.raw("tensor<fp32, [37, 64]> w = constexpr_blockwise_shift_scale(data = " +
                 mil.blob("uint4", {weightRows, weightColumns}, integerNoise(weightRows * weightColumns, 0, 15, 8)) +
                 ", scale = " + mil.blob("fp32", {weightRows, 16}, noise(weightRows * 16, 0.1, 9)) +
                 ")[name = string(\"w\")];");
     }},
    {"4-bit palette per row", "ios18", "fp16",
     [](MilWriter& mil) {
         // The table's shape reads as 37 row groups, 1 column group, 16 entries and vectors of one
         // element, so each row looks up its 4-bit indices in a table of its own.
         mil.raw("tensor<fp16, [37, 64]> w = constexpr_lut_to_dense(indices = " +
                 mil.blob("uint4", {weightRows, weightColumns}, integerNoise(weightRows * weightColumns, 0, 15, 10)) +
                 ", lut = " + mil.blob("fp16", {weightRows, 1, 16, 1}, noise(weightRows * 16, 0.5, 11)) +
                 ")[name = string(\"w\")];");
     }},
    {"8-bit palette, one table", "ios16", "fp32",
     [](MilWriter& mil) {
         // The indices are a flat list of 37 * 64 = 2368 bytes, so the dense shape has to come
         // from the shape parameter. With 256 entries an index fills a whole byte.
         mil.raw("tensor<fp32, [37, 64]> w = constexpr_lut_to_dense()[indices = " +
                 mil.blob("uint8", {weightRows * weightColumns}, integerNoise(weightRows * weightColumns, 0, 255, 12)) +
                 ", lut = " + mil.blob("fp32", {256}, noise(256, 0.5, 13)) +
                 ", name = string(\"w\"), shape = tensor<uint32, [2]>([37, 64])];");
     }},
    {"2-bit palette with vectors", "ios18", "fp32",
     [](MilWriter& mil) {
         // Each index stands for two neighbouring columns, which is why there are only 32 per row:
         // index column c gives weight columns 2c and 2c + 1. The two tables of four vectors split
         // the index columns at 16, so weight columns 0 to 31 use the first and 32 to 63 the
         // second.
         mil.raw("tensor<fp32, [37, 64]> w = constexpr_lut_to_dense(indices = " +
                 mil.blob("uint2", {weightRows, weightColumns / 2},
                          integerNoise(weightRows * weightColumns / 2, 0, 3, 14)) +
                 ", lut = " + mil.blob("fp32", {1, 2, 4, 2}, noise(16, 0.5, 15)) +
                 ", vector_axis = int32(1))[name = string(\"w\")];");
     }},
    {"sparse", "ios18", "fp32",
     [](MilWriter& mil) {
         // The mask is drawn first because the length of nonzero_data has to equal the number of
         // its set bits.
         const auto mask = integerNoise(weightRows * weightColumns, 0, 1, 16);
         std::size_t set = 0;
         for (const auto bit : mask)
             set += bit != 0;
         mil.raw("tensor<fp32, [37, 64]> w = constexpr_sparse_to_dense(mask = " +
                 mil.blob("uint1", {weightRows, weightColumns}, mask) + ", nonzero_data = " +
                 mil.blob("fp32", {static_cast<std::int64_t>(set)}, noise(set, 1, 17)) + ")[name = string(\"w\")];");
     }},
};

// The thread sanitizer keeps megabytes of its own for every thread, so the compute threads a load
// starts make its anonymous memory say nothing about the weights.
#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif

// The resident anonymous memory of this process, in bytes.
double anonymousBytes() {
    std::istringstream status(platform::files::readText("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The field gives a number and then kB. stod skips the blanks before the number and stops
        // at the unit, and the kernel's kB is 1024 bytes. Pages mapped from files are counted in
        // another field, so a weight viewed in its file does not show here.
        if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024;
    }
    return 0;
}

class MilCompressedProductTest : public ::testing::Test {
protected:
    BundleFolder bundles_;
};

} // namespace

// linear and matmul multiply the weight as stored (a few rows) or in expanded panels (many): both
// give the product with the dense weight the program returns beside it.
TEST_F(MilCompressedProductTest, ProductsMatchTheExpandedWeight) {
    for (const auto& form : weightForms) {
        for (const std::int64_t rows : {1, 3, 40}) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(rows) + " rows");
            MilWriter mil(form.opset);
            mil.input("x", "fp32", {rows, weightColumns});
            form.declare(mil);
            // The weight is laid out as [outputs, inputs], so result element [r, o] is the sum
            // over i of x[r, i] * w[o, i].
            const auto y = mil.op("linear", {{"x", "x"}, {"weight", "w"}}, "fp32", {rows, weightRows});
            // The weight's rows are the outputs, so matmul must transpose it: [rows, 64] times
            // [64, 37] gives the same [rows, 37] as linear.
            const auto z =
                mil.op("matmul", {{"x", "x"}, {"y", "w"}, {"transpose_y", mil.flag(true)}}, "fp32", {rows, weightRows});
            mil.returns({"w", y, z});
            const auto x = noise(static_cast<std::size_t>(rows * weightColumns), 1, 99);
            const auto results = predict(bundles_.write(mil), {{"x", array("fp32", {rows, weightColumns}, x)}});
            // Taking the dense weight from the program keeps this test to the products alone: a
            // wrong expansion shared by both paths would not show here.
            const auto w = elements(*results.at("w"));
            std::vector<double> expected(static_cast<std::size_t>(rows * weightRows));
            // Row-major indexing throughout: for r = 2, o = 5, i = 3 this adds x[131] * w[323] to
            // expected[79].
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t o = 0; o < weightRows; ++o)
                    for (std::int64_t i = 0; i < weightColumns; ++i)
                        expected[static_cast<std::size_t>(r * weightRows + o)] +=
                            x[static_cast<std::size_t>(r * weightColumns + i)] *
                            w[static_cast<std::size_t>(o * weightColumns + i)];
            // The sums above are accumulated in double while the program's results are fp32, so
            // the two are compared within a tolerance.
            expectClose(elements(*results.at(y)), expected, 2e-3);
            expectClose(elements(*results.at(z)), expected, 2e-3);
        }
    }
}

// An embedding table gathered by rows stays compressed: the rows it gives are the dense weight's.
TEST_F(MilCompressedProductTest, GatheredRowsMatchTheExpandedWeight) {
    // The last row, the first and one between, out of order, so both ends of the table and the
    // order of the picks are tested.
    const std::vector<double> picks{36, 0, 5};
    for (const auto& form : weightForms) {
        SCOPED_TRACE(form.name);
        MilWriter mil(form.opset);
        mil.input("token", "int32", {3});
        form.declare(mil);
        const auto rows = mil.op("gather", {{"x", "w"}, {"indices", "token"}, {"axis", mil.integer(0)}}, form.type,
                                 {3, weightColumns});
        mil.returns({"w", rows});
        const auto results = predict(bundles_.write(mil), {{"token", array("int32", {3}, picks)}});
        const auto w = elements(*results.at("w"));
        std::vector<double> expected;
        // Pick 36 copies elements 2304 up to 2368, the last 64 of the weight.
        for (const auto pick : picks)
            expected.insert(expected.end(), w.begin() + static_cast<std::ptrdiff_t>(pick) * weightColumns,
                            w.begin() + static_cast<std::ptrdiff_t>(pick + 1) * weightColumns);
        // Gathering does no arithmetic on the values, so expanding single rows must give exactly
        // the numbers of the full expansion.
        EXPECT_EQ(elements(*results.at(rows)), expected);
    }
}

// Convolution weights compressed per output channel: expanded for the call when small, taken
// by panels when large (over a million elements); both as the dense weight convolves.
TEST_F(MilCompressedProductTest, ConvolutionsMatchTheExpandedWeight) {
    // The weights are [outputs, inputs, kernel length] and hold 96 and 1,114,112 elements, one on
    // each side of the size where the method changes.
    for (const Shape& w : {Shape{8, 4, 3}, Shape{256, 256, 17}}) {
        SCOPED_TRACE(std::to_string(w[0]));
        const Shape x{1, w[1], 20};
        // Without padding, a kernel of k fits 20 - k + 1 times: 18 positions for length 3 and 4
        // for length 17.
        const Shape out{1, w[0], 20 - w[2] + 1};
        const auto count = static_cast<std::size_t>(w[0] * w[1] * w[2]);
        const auto input = array("fp32", x, noise(countOf(x), 1, 31));
        MilWriter mil("ios18");
        mil.input("x", "fp32", x);
        mil.raw(tensorType("fp32", w) + " w = constexpr_blockwise_shift_scale(data = " +
                mil.blob("int8", w, integerNoise(count, -128, 127, 32)) +
                ", scale = " + mil.blob("fp32", {w[0], 1, 1}, noise(static_cast<std::size_t>(w[0]), 0.01, 33)) +
                ")[name = string(\"w\")];");
        const auto y = mil.op("conv", {{"x", "x"}, {"weight", "w"}, {"pad_type", mil.text("valid")}}, "fp32", out);
        mil.returns({"w", y});
        const auto results = predict(bundles_.write(mil), {{"x", input}});
        // The second program convolves the same input with the weight the first one returned, so
        // only the handling of the weight differs.
        MilWriter dense("ios18");
        dense.input("x", "fp32", x);
        dense.returns({dense.op("conv",
                                {{"x", "x"},
                                 {"weight", dense.constant("fp32", w, elements(*results.at("w")))},
                                 {"pad_type", dense.text("valid")}},
                                "fp32", out)});
        expectClose(elements(*results.at(y)), elements(*predictOne(bundles_.write(dense), {{"x", input}})), 1e-5);
    }
}

// Compressed constants made of compressed constants: packed palette indices given by a sparse
// constant of bytes, and a palette's table given by block-wise scaled codes.
TEST_F(MilCompressedProductTest, ChainsOfCompressedConstantsCompose) {
    MilWriter mil("ios18");
    mil.input("x", "fp32", {1});
    // The indices 3, 0, 1, 2, 3 packed two bits each: 0b10010011, 0b00000011.
    mil.raw("tensor<uint8, [3]> b = constexpr_sparse_to_dense(mask = tensor<uint1, [3]>([1, 1, 0]), nonzero_data = "
            "tensor<uint8, [2]>([147, 3]))[name = string(\"b\")];");
    mil.raw("tensor<fp32, [5]> p = constexpr_lut_to_dense(indices = b, lut = tensor<fp32, [4]>([-1, 0, 0.5, 8]), "
            "shape = tensor<uint32, [1]>([5]))[name = string(\"p\")];");
    // The table expands to 0.5, 1, 1.5, 2 in the layout of one group, four entries and vectors of
    // one, so the indices 3, 0, 1 below pick 2, 0.5, 1.
    mil.raw("tensor<fp32, [1, 4, 1]> t = constexpr_blockwise_shift_scale(data = tensor<int8, [1, 4, 1]>([1, 2, 3, "
            "4]), scale = tensor<fp32, [1, 1, 1]>([0x1p-1]))[name = string(\"t\")];");
    mil.raw("tensor<fp32, [3]> q = constexpr_lut_to_dense(indices = tensor<uint2, [3]>([3, 0, 1]), lut = t)[name = "
            "string(\"q\")];");
    mil.returns({"p", "q"});
    const auto results = predict(bundles_.write(mil), {{"x", array("fp32", {1}, {0})}});
    EXPECT_EQ(elements(*results.at("p")), (std::vector<double>{8, -1, 0, 0.5, 8}));
    EXPECT_EQ(elements(*results.at("q")), (std::vector<double>{2, 0.5, 1}));
}

// A large int8 weight loads as a view of its file: loading adds a small part of what its dense
// half-precision form would take, and the product runs from it. What any load costs (the
// model's compute threads and their stacks, its plan) grows with the machine's cores, so it is
// measured on the same program with a small weight, kept loaded, and taken off.
TEST_F(MilCompressedProductTest, LoadingLeavesQuantizedWeightsInTheFile) {
    constexpr std::int64_t rows = 2048, columns = 4096;
    // The parameter hides the file's weightRows. The text spells 4096, which must stay equal to
    // `columns`. The weight itself is not returned, so no result asks for its dense form.
    const auto linear = [&](std::int64_t weightRows) {
        MilWriter mil("ios18");
        mil.input("x", "fp32", {1, columns});
        mil.raw("tensor<fp16, [" + std::to_string(weightRows) + ", 4096]> w = constexpr_blockwise_shift_scale(data = " +
                mil.blob("int8", {weightRows, columns}, integerNoise(weightRows * columns, -128, 127, 21)) +
                ", scale = " + mil.blob("fp16", {weightRows, 1}, noise(weightRows, 0.01, 22)) +
                ")[name = string(\"w\")];");
        const auto y = mil.op("linear", {{"x", "x"}, {"weight", "w"}}, "fp32", {1, weightRows});
        mil.returns({y});
        return std::pair(bundles_.write(mil), y);
    };
    const auto small = linear(8).first;
    // Both bundles are written before the first reading, which keeps the memory used to generate
    // the weights out of the measurements.
    const auto [bundle, y] = linear(rows);
    registerMLProgramFormat();
    const auto loadAdds = [](const std::filesystem::path& path) {
        // The model is handed back with the difference so that it is still alive at the second
        // reading. Freeing the small model early could let the next load reuse its memory and hide
        // growth.
        const auto before = anonymousBytes();
        auto model = platform::coreml::MLModel::load(path);
        return std::pair(std::move(model), anonymousBytes() - before);
    };
    const auto [smallModel, baseline] = loadAdds(small);
    const auto [model, added] = loadAdds(bundle);
    const double denseHalves = double(rows * columns) * 2;
    if (!threadSanitizer) {
        // The dense form would take 2048 * 4096 * 2 = 16,777,216 bytes, so the limit is about 839
        // kB. The int8 codes alone are 8,388,608 bytes, so even a private resident copy of them
        // would fail.
        EXPECT_LT(added - baseline, 0.05 * denseHalves)
            << "loading added " << added / 1e6 << " MB, a small weight's load " << baseline / 1e6 << " MB";
    }
    std::map<std::string, platform::coreml::MLFeatureValue> features;
    features.emplace("x", platform::coreml::MLFeatureValue(array("fp32", {1, columns}, noise(columns, 1, 23))));
    const auto out = model->prediction(platform::coreml::MLDictionaryFeatureProvider(features));
    // Shows only that the product runs and has one value per weight row; the values are compared
    // in the tests above.
    EXPECT_EQ(out->featureValue(y)->multiArrayValue()->count(), rows);
}

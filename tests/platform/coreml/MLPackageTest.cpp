/*
 * Feeds model packages to the reader, the compiler and the runtime, and compares what comes out
 * with known values, with an equivalent compiled bundle, or with the expected error text. Models
 * are either protobuf messages put together field by field or programs from a MIL writer. The
 * fixture writes them to a temporary folder, compiles them into a bundle and loads that, so one
 * helper chain serves both the tests that run a model and those that expect a refusal. The ML
 * Program format has to be registered before a model loads; the fixture does this ahead of each
 * test, and the manifest test takes it away for a moment and puts it back.
 */
#include "platform/core/Json.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/mlprogram/PackageModel.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/ProtoWriter.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace platform::coreml;
using platform::coreml::mlprogram::MilElementType;
using platform::coreml::mlprogram::MilProgram;
using platform::coreml::mlprogram::MilType;
using platform::coreml::mlprogram::PackageModel;
using testsupport::ProtoWriter;
using testsupport::mil::MilWriter;

namespace {

namespace fs = std::filesystem;

// Bytes written as hexadecimal pairs ("08 07 12 22 ...").
std::string hex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Separators are skipped between pairs only, so the two digits of a byte must stand
        // together.
        if (text[i] == ' ' || text[i] == '\n') continue;
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        // Together with the loop's own increment this steps over both digits of the pair.
        ++i;
    }
    return bytes;
}

// The span borrows the string's memory. A temporary string passed here lives until the end of the
// full expression, which is long enough for a read call in the same statement.
std::span<const std::uint8_t> octets(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The 148-byte model of the published schema's own encoding: specification version 7, input x
// fp32 [1, 3], y = relu(x), both described as float32 [1, 3] multi-arrays (protoc --encode).
const std::string reluExample = hex(R"(
    08 07 12 22 0a 0f 0a 01 78 1a 0a 2a 08 0a 02 01 03 10 a0 80 04 52 0f 0a 01 79 1a 0a 2a 08 0a 02
    01 03 10 a0 80 04 b2 1f 6b 08 01 12 67 0a 04 6d 61 69 6e 12 5f 0a 17 0a 01 78 12 12 0a 10 08 0b
    10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 03 12 07 43 6f 72 65 4d 4c 36 1a 3b 0a 07 43 6f 72 65 4d
    4c 36 12 30 12 01 79 1a 2b 0a 04 72 65 6c 75 12 0a 0a 01 78 12 05 0a 03 0a 01 78 1a 17 0a 01 79
    12 12 0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 03)");

// Puts the element type in field 1, the rank in field 2 and one nested message per dimension in
// field 3. For type 11 and {1, 3} the inner message is the 16 bytes 08 0b 10 02 1a 04 0a 02 08 01
// 1a 04 0a 02 08 03 that also appear in reluExample.
ProtoWriter tensorType(std::uint64_t dataType, const std::vector<std::uint64_t>& dims) {
    ProtoWriter tensor;
    tensor.varint(1, dataType);
    // A scalar carries no rank field, as in the scalar constants written out as bytes further
    // down.
    if (!dims.empty()) tensor.varint(2, dims.size());
    for (const auto d : dims)
        tensor.message(3, ProtoWriter().message(1, ProtoWriter().varint(1, d)));
    return ProtoWriter().message(1, tensor);
}

// Protobuf encodes a map as repeated messages with the key in field 1 and the value in field 2, so
// this serves functions, blocks, arguments and attributes alike.
ProtoWriter entry(const std::string& key, const ProtoWriter& value) {
    return ProtoWriter().bytes(1, key).message(2, value);
}

ProtoWriter namedType(const std::string& name, const ProtoWriter& type) {
    return ProtoWriter().bytes(1, name).message(2, type);
}

// `const` giving `name` of `type` from the Value message `value`.
ProtoWriter constant(const std::string& name, const ProtoWriter& type, const std::string& value) {
    // The result goes in field 3 and the attribute "val" in field 5. The value arrives already
    // encoded, so it is appended raw and may come from hex text as well as from a writer.
    return ProtoWriter()
        .bytes(1, "const")
        .message(3, namedType(name, type))
        .message(5, entry("val", ProtoWriter().raw(value)));
}

// The relu model of reluExample, built part by part so that a case can change one part.
struct ReluModel {
    std::uint64_t version = 7;
    std::string opset = "CoreML6";
    std::string operationType = "relu";
    std::string argument = "x";
    // This is 65568, the raw value of float32. It goes into the description of the input alone, so
    // changing it makes the description disagree with the program while the output stays described
    // as float32.
    std::uint64_t describedType = 0x10020;
    std::string describedOutput = "y";
    ProtoWriter inputType = tensorType(11, {1, 3});
    std::vector<ProtoWriter> before; // operations ahead of relu
    std::string extraProgramField;   // raw bytes appended to the program

    // Builds the messages from the inside out, since a nested message has to be complete before
    // its length can be written. The description and the program are filled from separate members,
    // which lets a case set one against the other.
    std::string bytes() const {
        const auto feature = [&](const std::string& name, std::uint64_t type) {
            ProtoWriter array;
            // The described shape is fixed at [1, 3] and does not follow inputType.
            array.packedVarints(1, {1, 3}).varint(2, type);
            return ProtoWriter().bytes(1, name).message(3, ProtoWriter().message(5, array));
        };
        ProtoWriter description;
        description.message(1, feature("x", describedType)).message(10, feature(describedOutput, 0x10020));
        ProtoWriter relu;
        // The key "x" names relu's parameter, while argument names the variable passed to it, so a
        // case can point relu at an undefined variable.
        relu.bytes(1, operationType)
            .message(2, entry("x", ProtoWriter().message(1, ProtoWriter().bytes(1, argument))))
            .message(3, namedType("y", tensorType(11, {1, 3})));
        ProtoWriter block;
        block.bytes(2, "y");
        for (const auto& op : before)
            block.message(3, op);
        // Relu comes last, so that constants in `before` are defined ahead of it.
        block.message(3, relu);
        ProtoWriter function;
        // The opset is written twice, as the function's opset and as the key of its block, so a
        // changed opset stays consistent between the two.
        function.message(1, namedType("x", inputType)).bytes(2, opset).message(3, entry(opset, block));
        ProtoWriter program;
        // A raw field at the end can repeat a field that is already there, which is how a second
        // function called main gets in.
        program.varint(1, 1).message(2, entry("main", function)).raw(extraProgramField);
        // Field 502 holds the ML Program. Its tag is 502 * 8 + 2 = 4018, the varint b2 1f seen in
        // reluExample.
        return ProtoWriter().varint(1, version).message(2, description).message(502, program).data();
    }
};

// The relu model after a const of `type` whose value holds `data` at `dataField` (3: an
// immediate value, 5: a weight-file reference).
std::string reluAfterConstant(const ProtoWriter& type, std::uint32_t dataField, const ProtoWriter& data) {
    ReluModel model;
    // The type is written both on the result and inside the value, so the two agree. Relu still
    // reads x and nothing uses c, so a refusal comes from the constant itself.
    model.before = {constant("c", type, ProtoWriter().message(2, type).message(dataField, data).data())};
    return model.bytes();
}

// An immediate value holding the tensor-value member `member` (1 floats, 2 ints, ..., 7 bytes).
ProtoWriter immediateTensor(std::uint32_t member, const ProtoWriter& values) {
    return ProtoWriter().message(1, ProtoWriter().message(member, values));
}

ProtoWriter blobFile(const std::string& name) { return ProtoWriter().bytes(1, name).varint(2, 64); }

// Runs a full prediction and returns one output as doubles, so asking for two outputs runs the
// model twice. With a state the call also updates that state, which makes the order of calls
// matter. The name must be an output that holds a multi-array.
std::vector<double> outputValues(const MLModel& model, const std::string& name,
                                 const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& inputs,
                                 MLState* state = nullptr) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [input, array] : inputs)
        features.emplace(input, MLFeatureValue(array));
    const MLDictionaryFeatureProvider provider(features);
    const auto outputs = state ? model.prediction(provider, *state) : model.prediction(provider);
    return testsupport::elements(*outputs->featureValue(name)->multiArrayValue());
}

// GoogleTest makes a new fixture object for each test, so the temporary folders and the counter
// start afresh.
class MLPackageTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::mil::registerMLProgramFormat(); }

    std::shared_ptr<MLModel> compiled(const fs::path& package, const MLModelConfiguration& configuration = {}) {
        // Compilation writes a bundle and loading reads it back, so an error from either step
        // reaches the caller.
        return MLModel::load(MLModel::compileModel(package), configuration);
    }

    // The description of the error that compiling or loading `package` ends with.
    std::string failure(const fs::path& package) {
        try {
            compiled(package);
        } catch (const platform::PlatformError& error) {
            // Refusals must share one domain and one code, whichever step raised them, so the
            // cases tell them apart by text alone.
            EXPECT_EQ(error.domain(), MLModelErrorDomain);
            EXPECT_EQ(error.code(), static_cast<int>(MLModelErrorCode::io));
            return error.localizedDescription();
        }
        // Records the failure without stopping the test. The empty string returned next holds none
        // of the expected texts, so the caller's own check fails too.
        ADD_FAILURE() << package << " loaded";
        return {};
    }

    testsupport::TempHome home_; // compiled bundles go to its temporary folder
    testsupport::TempDir dir_;
    // Numbers the written models, so that several in one test get different names in the same
    // folder.
    int written_ = 0;

    fs::path package(const std::string& model, const std::string& weights = {}) {
        return testsupport::mil::writePackageFiles(dir_.path(), "P" + std::to_string(++written_), model, weights);
    }
};

} // namespace

TEST_F(MLPackageTest, ReadsTheEncodingOfThePublishedSchema) {
    const auto model = PackageModel::read(octets(reluExample), "model.mlmodel");
    EXPECT_EQ(model.specificationVersion, 7);
    ASSERT_EQ(model.program.functions.size(), 1u);
    const auto& main = model.program.functions[0];
    EXPECT_EQ(main.name, "main");
    // The file says CoreML6, and the reader turns that into the opset name used in MIL text.
    EXPECT_EQ(main.opset, "ios16");
    ASSERT_EQ(main.parameters.size(), 1u);
    EXPECT_EQ(main.parameters[0].type, MilType::tensor(MilElementType::fp32, {1, 3}));
    ASSERT_EQ(main.body.operations.size(), 1u);
    EXPECT_EQ(main.body.operations[0].kind, "relu");
    EXPECT_EQ(main.body.outputs, (std::vector<std::string>{"y"}));
    // 0x22 = 34 is the length byte that follows the description's tag 12 at the start of the
    // example.
    EXPECT_EQ(model.description.size(), 0x22u);

    // The same bytes now take the whole path from package to prediction, where relu turns -1 into
    // 0 and keeps 0.5 and 2.
    const auto loaded = compiled(package(reluExample));
    EXPECT_EQ(outputValues(*loaded, "y", {{"x", testsupport::makeArray({1, 3}, {-1, 0.5, 2})}}),
              (std::vector<double>{0, 0.5, 2}));

    // The value encodings of the schema's examples: fp16 scalar, string scalar, int32 with a
    // negative element, fp32, and a weight-file reference.
    ReluModel values;
    // The order here fixes the indices used below. The half is the little-endian bytes 00 3c, or
    // 0x3c00 = 1.0. The -1 is sign-extended to 64 bits and so takes a ten-byte varint, nine ff and
    // a 01. The floats 00 00 80 3f and 00 00 00 3f are 1.0 and 0.5. The blob's closing 10 40 is
    // field 2 with the offset 64.
    values.before = {
        constant("half", tensorType(10, {}), hex("12 04 0a 02 08 0a 1a 08 0a 06 3a 04 0a 02 00 3c")),
        constant("text", tensorType(2, {}), hex("12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 78")),
        constant("ints", tensorType(23, {2}),
                 hex("12 0c 0a 0a 08 17 10 01 1a 04 0a 02 08 02 1a 11 0a 0f 12 0d 0a 0b 01 ff ff ff ff ff ff ff ff "
                     "ff 01")),
        constant("floats", tensorType(11, {2}),
                 hex("12 0c 0a 0a 08 0b 10 01 1a 04 0a 02 08 02 1a 0e 0a 0c 0a 0a 0a 08 00 00 80 3f 00 00 00 3f")),
        constant("blob", tensorType(10, {64, 32}),
                 hex("12 12 0a 10 08 0a 10 02 1a 04 0a 02 08 40 1a 04 0a 02 08 20 2a 22 0a 1e") +
                     "@model_path/weights/weight.bin" + hex("10 40")),
    };
    const auto read = PackageModel::read(octets(values.bytes()), "model.mlmodel");
    const auto& operations = read.program.functions[0].body.operations;
    // Five constants plus the relu that bytes() appends.
    ASSERT_EQ(operations.size(), 6u);
    // Returns a copy of the literal, and relies on the operation having a "val" attribute that
    // holds one.
    const auto literal = [&](std::size_t i) { return *operations[i].attribute("val")->value.literal; };
    EXPECT_EQ(literal(0).values.at(0).real, 1.0);
    EXPECT_EQ(literal(1).values.at(0).text, "x");
    EXPECT_EQ(literal(2).values.at(0).integer, 1);
    EXPECT_EQ(literal(2).values.at(1).integer, -1);
    EXPECT_EQ(literal(3).values.at(0).real, 1.0);
    EXPECT_EQ(literal(3).values.at(1).real, 0.5);
    ASSERT_TRUE(literal(4).blob);
    EXPECT_EQ(literal(4).blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(literal(4).blob->offset, 64u);
    EXPECT_EQ(literal(4).type, MilType::tensor(MilElementType::fp16, {64, 32}));
    // The list of weight files keeps the bare file name, while the literal keeps the path as
    // written.
    EXPECT_EQ(read.weightFiles, (std::vector<std::string>{"weight.bin"}));
}

// One program, written once as a compiled bundle and once as a package: the package compiles
// into a bundle that describes and computes exactly what the bundle does.
TEST_F(MLPackageTest, CompilesToTheProgramItsBundleRuns) {
    using Inputs = std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>;
    struct Case {
        const char* name;
        // A function rather than a finished writer, so that a program is built inside its case's
        // trace.
        std::function<MilWriter()> program;
        Inputs inputs;
    };
    const auto ramp = [](const std::string& type, std::vector<std::int64_t> shape, double phase = 0) {
        return testsupport::mil::array(type, shape, testsupport::mil::ramp(testsupport::mil::countOf(shape), 2, phase));
    };
    const std::vector<Case> cases{
        {"fp16 linear with weights in the weight file, then gelu",
         [] {
             MilWriter mil;
             const auto x = mil.input("x", "fp16", {2, 12});
             // Twelve inputs map to eight outputs, so the weight is [8, 12] with 96 values and the
             // bias has 8.
             const auto w = mil.constant("fp16", {8, 12}, testsupport::mil::ramp(96, 1.0));
             const auto b = mil.constant("fp16", {8}, testsupport::mil::ramp(8, 0.5, 1));
             const auto y = mil.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "fp16", {2, 8});
             mil.returns({mil.op("gelu", {{"x", y}, {"mode", mil.text("TANH_APPROXIMATION")}}, "fp16", {2, 8})});
             return mil;
         },
         {{"x", ramp("fp16", {2, 12})}}},
        {"a flexible dimension and an int32 index input",
         [] {
             MilWriter mil;
             // -1 marks a dimension left open until prediction, where the input below supplies 5.
             const auto x = mil.input("x", "fp32", {1, -1});
             const auto ids = mil.input("ids", "int32", {3});
             // The table has 5 rows, so the indices 4, 0 and 2 passed below are in range and fetch
             // rows out of order.
             const auto table = mil.constant("fp32", {5, 4}, testsupport::mil::counting(20));
             const auto rows =
                 mil.op("gather", {{"x", table}, {"indices", ids}, {"axis", mil.integer(0)}}, "fp32", {3, 4});
             const auto scaled = mil.op("mul", {{"x", x}, {"y", mil.real(-1.5)}}, "fp32", {1, -1});
             mil.returns({rows, scaled});
             return mil;
         },
         {{"x", ramp("fp32", {1, 5})}, {"ids", testsupport::mil::array("int32", {3}, {4, 0, 2})}}},
        {"split into several outputs, joined by a concat of a tuple",
         [] {
             MilWriter mil;
             const auto x = mil.input("x", "fp32", {2, 6});
             // Splitting 6 columns into 3 parts gives the three [2, 2] results, whose types are
             // listed one by one.
             const auto parts = mil.ops("split", {{"x", x}, {"axis", mil.integer(1)}, {"num_splits", mil.integer(3)}},
                                        {"tensor<fp32, [2, 2]>", "tensor<fp32, [2, 2]>", "tensor<fp32, [2, 2]>"});
             // The tuple takes the third part before the first, so a mix-up in result order would
             // change the values. Two [2, 2] parts joined on axis 0 give [4, 2], and the middle
             // part is returned by itself.
             mil.returns({mil.op("concat",
                                 {{"values", "(" + parts[2] + ", " + parts[0] + ")"},
                                  {"axis", mil.integer(0)},
                                  {"interleave", mil.flag(false)}},
                                 "fp32", {4, 2}),
                          parts[1]});
             return mil;
         },
         {{"x", ramp("fp32", {2, 6})}}},
        {"int4 weights scaled block by block, and a 1-bit palette held inline",
         [] {
             MilWriter mil;
             const auto x = mil.input("x", "fp32", {1, 4});
             // The scale and offset are [1, 2] against data of [2, 4], so one entry covers both
             // rows of two columns. The result is (data - offset) * scale: the first element is
             // (-8 - 1) * 0.5 = -4.5 and the third (1 + 1) * 2 = 4.
             mil.raw("tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = " +
                     mil.blob("int4", {2, 4}, {-8, 7, 1, 2, 3, -1, 0, 5}) +
                     ", offset = tensor<fp32, [1, 2]>([1, -1]), scale = tensor<fp32, [1, 2]>([0x1p-1, 0x1p+1]))"
                     "[name = string(\"w\")];");
             // Rows 0 and 1 use the first palette, rows 2 and 3 the second, and an index picks a
             // pair laid along axis 1. The indices 1, 0, 0, 1 give the rows [2, 3], [0, 1], [10,
             // 11] and [12, 13].
             mil.raw("tensor<fp32, [4, 2]> g = constexpr_lut_to_dense(indices = tensor<uint1, [4, 1]>([1, 0, 0, 1]), "
                     "lut = tensor<fp32, [2, 1, 2, 2]>([0, 1, 2, 3, 10, 11, 12, 13]), vector_axis = int32(1))"
                     "[name = string(\"g\")];");
             const auto y = mil.op("linear", {{"x", x}, {"weight", "w"}}, "fp32", {1, 2});
             // g is [4, 2], so it is transposed to [2, 4] to fit the [1, 2] result of linear,
             // which gives [1, 4].
             mil.returns({mil.op(
                 "matmul",
                 {{"x", y}, {"y", mil.op("transpose", {{"x", "g"}, {"perm", mil.integers({1, 0})}}, "fp32", {2, 4})}},
                 "fp32", {1, 4})});
             return mil;
         },
         {{"x", ramp("fp32", {1, 4})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms are written from this one writer, so a difference between them comes from the
        // path taken and not from the program.
        const auto mil = c.program();
        // The counter moves here, and the package below reuses the number under the letter P, so
        // the two names belong together.
        const auto bundle = MLModel::load(mil.write(dir_.path(), "B" + std::to_string(++written_)));
        const auto fromPackage =
            compiled(testsupport::mil::writePackage(mil, dir_.path(), "P" + std::to_string(written_)));
        const auto& expected = bundle->modelDescription();
        const auto& described = fromPackage->modelDescription();
        EXPECT_EQ(described.inputDescriptions, expected.inputDescriptions);
        EXPECT_EQ(described.outputDescriptions, expected.outputDescriptions);
        // Outputs are compared for exact equality, with no tolerance, because both forms should
        // run the same program.
        for (const auto& output : expected.outputDescriptions)
            EXPECT_EQ(outputValues(*fromPackage, output.name, c.inputs), outputValues(*bundle, output.name, c.inputs))
                << output.name;
    }
}

TEST_F(MLPackageTest, KeepsStatesMetadataAndTheDefaultFunction) {
    MilWriter mil;
    mil.returns({accumulate(mil)});
    // Ends main and starts a second function; the inputs, states and operations that follow belong
    // to it.
    mil.function("generate");
    mil.input("x", "fp16", {1, 4});
    mil.state("acc", "fp16", {1, 4});
    const auto seen = mil.op("read_state", {{"input", "acc"}}, "fp16", {1, 4});
    // Generate returns twice what it reads from the state and does not use x, so its output shows
    // the state's contents.
    const auto doubled = mil.op("mul", {{"x", seen}, {"y", mil.real(2, "fp16")}}, "fp16", {1, 4});
    mil.returns({doubled});
    testsupport::mil::MilPackageOptions options;
    options.defaultFunction = "generate";
    options.metadata.author = "Tests";
    options.metadata.license = "MIT";
    options.metadata.version = "3.1";
    options.metadata.creatorDefined = {{"sample_rate", "24000"}};
    const auto path = testsupport::mil::writePackage(mil, dir_.path(), "Stateful", options);

    // No function name is configured, so the package's default, generate, is loaded rather than
    // main, which comes first in the list.
    const auto generate = compiled(path);
    const auto& description = generate->modelDescription();
    EXPECT_EQ(description.defaultFunctionName, "generate");
    EXPECT_EQ(description.functionNames, (std::vector<std::string>{"main", "generate"}));
    EXPECT_EQ(description.metadata, options.metadata);
    ASSERT_EQ(description.stateDescriptions.size(), 1u);
    EXPECT_EQ(description.stateDescriptions[0].name, "acc");

    MLModelConfiguration mainFunction;
    mainFunction.setFunctionName("main");
    const auto main = compiled(path, mainFunction);
    // The state is created through main and later handed to generate, which works on the same acc.
    auto state = main->makeState();
    const auto x = testsupport::mil::array("fp16", {1, 4}, {1, 2, 0.5, -1});
    // Run for its effect on the state, so the returned values are dropped. It has to come before
    // the prediction below.
    outputValues(*main, main->modelDescription().outputDescriptions[0].name, {{"x", x}}, state.get());
    // Twice x, which shows that main's single step left exactly x in the state.
    EXPECT_EQ(outputValues(*generate, description.outputDescriptions[0].name, {{"x", x}}, state.get()),
              (std::vector<double>{2, 4, 1, -2}));
}

TEST_F(MLPackageTest, HostilePackagesAreLoadErrors) {
    // Starts from a valid model and changes one thing, so the error can be traced to that change.
    const auto relu = [](const std::function<void(ReluModel&)>& change) {
        ReluModel model;
        change(model);
        return model.bytes();
    };
    const auto deepTuple = [] {
        auto type = tensorType(11, {1, 3});
        // Forty wrappers go past the limit of 32 levels named in the expected message.
        for (int i = 0; i < 40; ++i)
            type = ProtoWriter().message(3, ProtoWriter().message(1, type));
        return type;
    };
    const struct {
        const char* name;
        // The hand-written bytes are short enough to read. a2 1f is the tag of field 500 and ba 3e
        // that of field 999; 13 is field 2 with the group wire type; 12 05 00 announces five bytes
        // and supplies one; 0a 00 gives field 1, the version, as a length-delimited value. With no
        // bytes at all the version reads as 0.
        std::string model;
        // A fragment to look for, since the full description may hold more text around it. The
        // huge inline constant has 2^40 elements in its shape but no values in its bytes, so the
        // refusal comes from the shape.
        const char* message;
    } cases[] = {
        {"empty model file", "", "the specification version 0 is not one of 6 to 10"},
        {"newer specification", relu([](auto& m) { m.version = 11; }), "version 11 is not one of 6 to 10"},
        {"a neural network", hex("08 07 a2 1f 00"), "a neural network (field 500), and only ML Programs run here"},
        {"an unknown model kind", hex("08 07 ba 3e 00"), "holds no ML Program (its kind, field 999, is unknown)"},
        {"a group", hex("08 07 13"), "field 2 is a group"},
        {"a length past the end", hex("08 07 12 05 00"), "field 2 runs past the end of its message"},
        {"an eleven-byte varint", hex("08 ff ff ff ff ff ff ff ff ff ff 01"), "longer than ten bytes"},
        {"a wire type that does not fit", hex("0a 00"), "field 1 is a length-delimited value where a varint belongs"},
        {"an unknown element type", relu([](auto& m) {
             m.inputType = tensorType(99, {1, 3});
         }),
         "the tensor element type 99 is not a MIL data type"},
        {"a rank that disagrees with the dimensions",
         relu([](auto& m) { m.inputType = ProtoWriter().message(1, ProtoWriter().varint(1, 11).varint(2, 3)); }),
         "a tensor of rank 3 lists 0 dimensions"},
        {"a dimension beyond 32 bits", relu([](auto& m) {
             // 2^31 = 2147483648 is the first value past the largest signed 32-bit integer.
             m.inputType = tensorType(11, {1, 1ull << 31});
         }),
         "the dimension 2147483648 is above 2147483647"},
        {"an unknown opset", relu([](auto& m) { m.opset = "CoreML99"; }), "has the unknown opset \"CoreML99\""},
        {"an operation name MIL cannot carry", relu([](auto& m) { m.operationType = "re-lu"; }),
         "the operation type \"re-lu\" is not a name MIL text can carry"},
        {"a description of another type", relu([](auto& m) { m.describedType = 0x10010; }),
         "the feature x is described as fp16 [1, 3], and the program takes tensor<fp32, [1, 3]>"},
        {"a description of another output", relu([](auto& m) { m.describedOutput = "z"; }),
         "the output z is not a result of main"},
        {"nesting without end", relu([&](auto& m) { m.inputType = deepTuple(); }), "nesting is deeper than 32 levels"},
        {"a huge inline constant",
         reluAfterConstant(tensorType(11, {1u << 20, 1u << 20}), 3, immediateTensor(1, ProtoWriter())),
         "is too large to hold inline"},
        {"fewer values than the shape holds",
         reluAfterConstant(tensorType(11, {3}), 3, immediateTensor(1, ProtoWriter().packedFixed32(1, {0, 0}))),
         "a tensor<fp32, [3]> constant holds 2 values"},
        {"floats for an int32 constant",
         reluAfterConstant(tensorType(23, {1}), 3, immediateTensor(1, ProtoWriter().packedFixed32(1, {0}))),
         "a tensor<int32, [1]> constant holds floats"},
        {"a weight file outside the package", reluAfterConstant(tensorType(11, {16}), 5, blobFile("/etc/passwd")),
         "the weight file \"/etc/passwd\" is not a file of the package"},
        {"a weight file the package lacks",
         reluAfterConstant(tensorType(11, {16}), 5, blobFile("@model_path/weights/other.bin")),
         "uses the weight file other.bin, which its package lacks"},
        {"two functions of one name",
         relu([](auto& m) { m.extraProgramField = ProtoWriter().message(2, entry("main", ProtoWriter())).data(); }),
         "two functions are named main"},
        // Found by the checks every program shares once the package is compiled.
        {"a variable that is never defined", relu([](auto& m) { m.argument = "nowhere"; }),
         "the variable nowhere is not defined before its use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text after << is evaluated when the check fails, and then writes and compiles the
        // package a second time under a new name.
        EXPECT_NE(failure(package(c.model)).find(c.message), std::string::npos) << failure(package(c.model));
    }

    // Every proper prefix of a model is refused.
    for (std::size_t size = 0; size < reluExample.size(); ++size)
        EXPECT_THROW(PackageModel::read(octets(reluExample.substr(0, size)), "model.mlmodel"), platform::PlatformError)
            << size << " bytes";
}

TEST_F(MLPackageTest, TheManifestIsChecked) {
    // Writes a valid package, then edits its manifest in place, so that the model itself cannot be
    // what is refused.
    const auto withManifest = [&](const std::function<void(platform::Json&)>& change) {
        const auto path = package(reluExample);
        auto manifest = platform::Json::parse(std::ifstream(path / "Manifest.json"));
        change(manifest);
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // manifest is on disk before the package is compiled.
        std::ofstream(path / "Manifest.json", std::ios::trunc) << manifest.dump();
        return path;
    };
    // The explicit reference return type is needed: without it the lambda would return a copy, and
    // the cases' edits would not reach the manifest.
    const auto rootItem = [](platform::Json& manifest) -> platform::Json& {
        return manifest["itemInfoEntries"][manifest["rootModelIdentifier"].get<std::string>()];
    };
    const struct {
        const char* name;
        std::function<void(platform::Json&)> change;
        const char* message;
    } cases[] = {
        {"a newer format", [](auto& m) { m["fileFormatVersion"] = "1.0.1"; }, "newer than 1.0.0"},
        {"a version that is not three numbers", [](auto& m) { m["fileFormatVersion"] = "1.0"; },
         "has the file format version \"1.0\", not three whole numbers"},
        {"an unlisted root model", [](auto& m) { m["rootModelIdentifier"] = "elsewhere"; },
         "names the root model elsewhere, which it does not list"},
        {"a root model outside the package", [&](auto& m) { rootItem(m)["path"] = "../../Manifest.json"; },
         "is not a plain relative path"},
        {"a root model that is a folder", [&](auto& m) { rootItem(m)["path"] = "com.apple.CoreML"; },
         "which is not a file"},
        {"an item without a name", [&](auto& m) { rootItem(m).erase("name"); }, "lacks the text \"name\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compiled once and kept, so the text shown on a mismatch is the one that was checked.
        const auto message = failure(withManifest(c.change));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }

    // Without the ML Program runtime the package is refused for what it is.
    auto& registry = MLModelKindRegistry::shared();
    // Registering null removes the format and hands back the one registered before. The registry
    // is shared by the whole process, so the old format is kept for restoring.
    const auto format = registry.registerBundleFormat("mlprogram", nullptr);
    EXPECT_NE(failure(package(reluExample))
                  .find("holds an ML Program (Manifest.json names a root model), and no runtime "
                        "for ML Programs is registered"),
              std::string::npos);
    // Has to be reached whatever the check above finds. EXPECT_NE lets the test go on after a
    // mismatch, where an ASSERT would return and leave the format unregistered.
    registry.registerBundleFormat("mlprogram", format);
}

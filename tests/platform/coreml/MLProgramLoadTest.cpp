/*
 * Writes small ML Programs as text with MilWriter and checks the interface a loaded model
 * describes, the values it predicts and the wording of the errors it raises. The tests go through
 * a bundle in the fixture's temporary directory and MLModel::load, except the last, which parses
 * the text itself and builds functions directly so that it can set its own limits. The bundle
 * format has to be registered before a load, which the fixture does ahead of each test. One test
 * takes that registration away for a moment and has to put it back, because the registry is
 * shared.
 */
#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/mlprogram/MilFunction.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilLayers.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace platform::coreml;
using testsupport::elements;
using testsupport::makeArray;
using testsupport::mil::MilWriter;

namespace {

// GoogleTest builds a new fixture object for each test, so the format is registered again and dir_
// is a new directory member every time.
class MLProgramLoadTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::mil::registerMLProgramFormat(); }

    // The description of the load error of `bundle`.
    std::string loadError(const std::filesystem::path& bundle, const MLModelConfiguration& configuration = {}) {
        // Only a PlatformError is turned into text; an exception of another type leaves this
        // helper and fails the test. The domain check is a non-fatal expectation, so the
        // description is still returned and compared when the domain is wrong.
        try {
            MLModel::load(bundle, configuration);
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), MLModelErrorDomain);
            return error.localizedDescription();
        }
        // Reached only when the load succeeded. The empty text returned then contains none of the
        // messages the callers search for, so their own expectation fails as well.
        ADD_FAILURE() << bundle << " loaded";
        return {};
    }

    testsupport::TempDir dir_;
};

// y = relu(x * scale + bias) with a blob-held scale of 12 values and an inline bias.
MilWriter scaledRelu(const std::string& type = "fp32") {
    MilWriter mil;
    const auto x = mil.input("x", type, {2, 12});
    std::vector<double> scale(12);
    // The factors run from -5.5 to 5.5 in steps of 1: both signs occur and none is zero, so with
    // the inputs used below relu clips some results and passes others.
    for (std::size_t i = 0; i < scale.size(); ++i)
        scale[i] = static_cast<double>(i) - 5.5;
    const auto s = mil.constant(type, {12}, scale);
    const auto b = mil.constant(type, {1}, {0.5});
    // The 12 factors broadcast along the last axis, so both rows of x are scaled by the same
    // values; the one bias value broadcasts over all 24 elements.
    const auto scaled = mil.op("mul", {{"x", x}, {"y", s}}, type, {2, 12});
    const auto shifted = mil.op("add", {{"x", scaled}, {"y", b}}, type, {2, 12});
    const auto y = mil.op("relu", {{"x", shifted}}, type, {2, 12});
    mil.returns({y});
    return mil;
}

} // namespace

TEST_F(MLProgramLoadTest, DescribesAndRunsAProgram) {
    const auto bundle = scaledRelu().write(dir_.path(), "Scaled");
    // The stream is a temporary that is destroyed at the end of this statement, which closes the
    // file before the load below reads the bundle. The text is a JSON array holding one object,
    // and the checks below expect its author, license and sample_rate in the description.
    std::ofstream(bundle / "metadata.json")
        << R"([{"author": "Tests", "shortDescription": "relu of a scaled input", "license": "MIT",
                "userDefinedMetadata": {"sample_rate": "16000"}, "inputSchema": []}])";
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    const auto model = MLModel::load(bundle, *configuration);

    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputDescriptions.size(), 1u);
    EXPECT_EQ(description.inputDescriptions[0].name, "x");
    EXPECT_EQ(description.inputDescriptions[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{2, 12}));
    EXPECT_EQ(description.inputDescriptions[0].multiArrayConstraint->dataType, MLMultiArrayDataType::float32);
    ASSERT_EQ(description.outputDescriptions.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the name is made by the writer and is not fixed here, which is why the
    // prediction below looks its output up through the description.
    EXPECT_EQ(description.outputDescriptions[0].name.rfind("relu_", 0), 0u);
    EXPECT_EQ(description.metadata.author, "Tests");
    EXPECT_EQ(description.metadata.license, "MIT");
    EXPECT_EQ(description.metadata.creatorDefined.at("sample_rate"), "16000");
    EXPECT_EQ(description.functionNames, (std::vector<std::string>{"main"}));
    EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);

    // The inputs cycle through -2 to 4 with period 7 against factors of period 12, so the two rows
    // pair them differently. Element 0 gives -2 * -5.5 + 0.5 = 11.5; element 3 gives 1 * -2.5 +
    // 0.5 = -2, which relu turns into 0.
    std::vector<double> x(24);
    for (int i = 0; i < 24; ++i)
        x[static_cast<std::size_t>(i)] = (i % 7) - 2.0;
    const auto input = makeArray({2, 12}, x);
    const auto outputs = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}));
    const auto y = elements(*outputs->featureValue(description.outputDescriptions[0].name)->multiArrayValue());
    for (int i = 0; i < 24; ++i) {
        // i % 12 is the column of element i in the 2 by 12 array, and the column minus 5.5 is the
        // factor that scaledRelu stored for it.
        const double expected = std::max(0.0, x[static_cast<std::size_t>(i)] * ((i % 12) - 5.5) + 0.5);
        EXPECT_FLOAT_EQ(y[static_cast<std::size_t>(i)], expected) << i;
    }
}

// Input arrays of another data type are converted to the declared floating type first, as the
// platform converts them: a float32 array for an fp16 input is rounded to half precision (0.1
// then cancels exactly against the fp16 constant 0.1); floats for an integer input are refused.
TEST_F(MLProgramLoadTest, InputsAreConvertedToTheDeclaredFloatType) {
    MilWriter mil;
    const auto x = mil.input("x", "fp16", {3});
    const auto ids = mil.input("ids", "int32", {1});
    // The constant 0.1 is itself held in fp16, as 0.0999755859375. An input that skipped the
    // rounding to half precision would leave a small remainder here, which the factor 1024 below
    // makes larger.
    const auto offset = mil.op("sub", {{"x", x}, {"y", mil.real(0.1, "fp16")}}, "fp16", {3});
    const auto y = mil.named("y", "mul", {{"x", offset}, {"y", mil.real(1024, "fp16")}}, "fp16", {3});
    const auto next = mil.named("next", "add", {{"x", ids}, {"y", mil.integer(1)}}, "int32", {1});
    mil.returns({y, next});
    const auto model = MLModel::load(mil.write(dir_.path(), "Halves"));
    const std::vector<double> values{0.1, -1.0 / 3, 3};
    // Rounds after every step, as fp16 operations do, instead of once at the end. For -1/3 the
    // difference -0.4332275390625 lies halfway between two half values and rounds to
    // -0.43310546875, so the result is -443.5.
    const auto expected = [](double v) {
        using testsupport::mil::half;
        return half(half(half(v) - half(0.1)) * 1024);
    };
    const auto run = [&](MLMultiArrayDataType xType, MLMultiArrayDataType idsType) {
        return model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(makeArray({3}, values, xType))},
                                                              {"ids", MLFeatureValue(makeArray({1}, {4}, idsType))}}));
    };
    // The same three numbers arrive in four data types and have to give the result of the fp16
    // path each time, while ids keeps its declared int32.
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                            MLMultiArrayDataType::int32}) {
        SCOPED_TRACE(std::string(name(type)));
        const auto outputs = run(type, MLMultiArrayDataType::int32);
        const auto got = elements(*outputs->featureValue("y")->multiArrayValue());
        // An int32 array cannot hold the fractions, so the expectation starts from the truncated
        // value: 0.1 becomes 0, and 0 - 0.0999755859375 times 1024 is -102.375 where the floating
        // types give 0.
        for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(got[k], expected(type == MLMultiArrayDataType::int32 ? std::trunc(values[k]) : values[k])) << k;
        EXPECT_EQ(elements(*outputs->featureValue("next")->multiArrayValue()), std::vector<double>{5});
    }
    // The refusal comes from the prediction and not from the load, since the type of the caller's
    // array is known only then. x is float32 here as well, which the loop above has shown to be
    // accepted, so ids is the argument at fault.
    try {
        run(MLMultiArrayDataType::float32, MLMultiArrayDataType::float32);
        ADD_FAILURE() << "float ids were taken";
    } catch (const platform::PlatformError& error) {
        EXPECT_NE(error.localizedDescription().find("has data type float32, not int32"), std::string::npos)
            << error.localizedDescription();
    }
}

TEST_F(MLProgramLoadTest, HostileBundlesFailTheLoadWithTheirFault) {
    // Refers to the record that the loop below stores first: 16 fp32 values, thus 64 bytes, at
    // offset 64. Cases built on this text declare something that does not agree with that record.
    const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))";
    // Each case is one or more statements placed in an otherwise valid program, and a part of the
    // message they have to cause. The overflow case asks for 2147483647 * 2147483647 * 4 elements,
    // which is 2^64 - 2^34 + 4 and beyond a signed 64-bit count. The size case needs 32 * 4 = 128
    // bytes where the record has 64. A cycle has no message of its own: it shows up as a use of b
    // before its definition.
    const struct {
        const char* what;
        std::string statements;
        // Matched as a substring, so the text around it may change. The unknown operation is
        // matched with its line and column, which depend on how MilWriter lays out the program and
        // on what the loop writes ahead of the statement.
        const char* message;
    } cases[] = {
        {"blob offset past the file",
         "tensor<fp32, [16]> w = const()[name = string(\"w\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
         "string(\"@model_path/weights/weight.bin\"), offset = uint64(4096)))];",
         "has no blob record at offset 4096"},
        {"element count overflows",
         "tensor<fp32, [2147483647, 2147483647, 4]> w = const()[name = string(\"w\"), val = tensor<fp32, "
         "[2147483647, 2147483647, 4]>(" +
             blob + ")];",
         "holds more than 1073741824 elements"},
        {"declaration and blob disagree in type",
         "tensor<fp16, [16]> w = const()[name = string(\"w\"), val = tensor<fp16, [16]>(" + blob + ")];",
         "holds a blob of type code 2 at offset 64, where the program declares fp16"},
        {"declaration and blob disagree in size",
         "tensor<fp32, [32]> w = const()[name = string(\"w\"), val = tensor<fp32, [32]>(" + blob + ")];",
         "of 64 bytes, which do not hold 32 elements of fp32"},
        {"declaration and literal disagree",
         "tensor<fp32, [3]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([1, 2])];",
         "c is declared tensor<fp32, [3]> and holds tensor<fp32, [2]>"},
        {"literal with too few values",
         "tensor<int32, [3]> c = const()[name = string(\"c\"), val = tensor<int32, [3]>([1, 2])];",
         "tensor<int32, [3]> needs 3 values, and 2 are given"},
        {"integer out of its type's range", "int8 c = const()[name = string(\"c\"), val = int8(300)];",
         "the value 300 does not fit int8"},
        {"undefined variable", "tensor<fp32, [2]> y = relu(x = ghost)[name = string(\"r\")];",
         "the variable ghost is not defined before its use"},
        {"cycle",
         "tensor<fp32, [2]> a = relu(x = b)[name = string(\"a\")]; tensor<fp32, [2]> b = relu(x = a)[name = "
         "string(\"b\")];",
         "the variable b is not defined before its use"},
        {"variable defined twice", "tensor<fp32, [2]> x = relu(x = x)[name = string(\"r\")];",
         "the variable x is defined twice"},
        {"unknown operation", "tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"f\")];",
         "model.mil:6:35) is not supported by this runtime"},
        {"argument the kernel does not know",
         "tensor<fp32, [2]> y = relu(x = x, alpha = fp32(0.5))[name = string(\"r\")];",
         "has the argument alpha, which this runtime does not support"},
        {"missing argument", "tensor<fp32, [2]> y = add(x = x)[name = string(\"a\")];", "lacks the argument y"},
        {"control flow", "tensor<fp32, [2]> y = cond(pred = bool(true))[name = string(\"c\")] { } -> (x); { } -> (x);",
         "holds nested blocks; control flow is not supported by this runtime"},
        {"declared shape the operation does not give", "tensor<fp32, [3]> y = relu(x = x)[name = string(\"r\")];",
         "gives tensor<fp32, [2]> where the program declares tensor<fp32, [3]>"},
        {"shapes that do not broadcast",
         "tensor<fp32, [3]> c = const()[name = string(\"c\"), val = tensor<fp32, [3]>([1, 2, 3])]; tensor<fp32, [3]> y "
         "= add(x = x, y = c)[name = string(\"a\")];",
         "cannot broadcast [2] with [3]"},
        {"weight file outside the bundle",
         "tensor<fp32, [16]> w = const()[name = string(\"w\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
         "string(\"@model_path/../weight.bin\"), offset = uint64(64)))];",
         "is not a plain relative path"},
        {"weight file not named from the bundle",
         "tensor<fp32, [16]> w = const()[name = string(\"w\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
         "string(\"/etc/weight.bin\"), offset = uint64(64)))];",
         "is not inside the bundle (@model_path/)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        MilWriter mil;
        // The input x has shape [2], and the statements of the table rely on that name and shape.
        mil.input("x", "fp32", {2});
        mil.constant("fp32", {16}, std::vector<double>(16, 1.0)); // the weight file's one blob, at 64
        mil.raw(each.statements);
        // Returning the input itself keeps the program's result independent of the statement under
        // test, so a case need not define any particular variable.
        mil.returns({"x"});
        const auto bundle = mil.write(dir_.path(), "Hostile");
        const auto message = loadError(bundle);
        EXPECT_NE(message.find(each.message), std::string::npos) << message;
        // All cases use the same bundle name, so the directory is removed before the next one
        // writes its own files there.
        std::filesystem::remove_all(bundle);
    }
}

TEST_F(MLProgramLoadTest, FunctionsAndRegistration) {
    MilWriter mil;
    mil.input("x", "fp32", {2});
    mil.returns({mil.op("relu", {{"x", "x"}}, "fp32", {2})});
    // Ends the work on main and directs the calls that follow to a second function. Its input may
    // be called x again, because each function has its own variables.
    mil.function("negate");
    mil.input("x", "fp32", {2});
    mil.returns({mil.op("sub", {{"x", mil.real(0)}, {"y", "x"}}, "fp32", {2})});
    const auto bundle = mil.write(dir_.path(), "Two");

    // Choosing negate changes which function runs but not the description of the bundle: both
    // names are listed and main remains the default. The function computes 0 - x, so 1.5 and -2
    // come back as -1.5 and 2.
    MLModelConfiguration negate;
    negate.setFunctionName("negate");
    const auto model = MLModel::load(bundle, negate);
    EXPECT_EQ(model->modelDescription().functionNames, (std::vector<std::string>{"main", "negate"}));
    EXPECT_EQ(model->modelDescription().defaultFunctionName, "main");
    const auto input = makeArray({2}, {1.5, -2});
    const auto outputs = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}));
    EXPECT_EQ(elements(*outputs->featureValue(model->modelDescription().outputDescriptions[0].name)->multiArrayValue()),
              (std::vector<double>{-1.5, 2}));

    // The compiler's own coremldata.bin beside model.mil is binary, even when it opens with "{".
    std::ofstream(bundle / "coremldata.bin", std::ios::binary) << std::string("{\x01\x02 binary description", 22);
    // The explicit length above counts the whole literal, 22 characters with the two control
    // bytes, and has to follow any change to that text. No function is named here, so this loads
    // the default one.
    EXPECT_NO_THROW(MLModel::load(bundle));

    MLModelConfiguration unknown;
    unknown.setFunctionName("other");
    EXPECT_NE(loadError(bundle, unknown).find("has no function other"), std::string::npos);

    auto& registry = MLModelKindRegistry::shared();
    // Registering returns the entry that was there before, and a null entry leaves the format
    // without a runtime. The load then has to say what the bundle holds instead of failing on its
    // contents.
    const auto format = registry.registerBundleFormat("mlprogram", nullptr);
    EXPECT_NE(loadError(bundle).find("holds an ML Program (model.mil), and no runtime for ML Programs is registered"),
              std::string::npos);
    // Puts the saved entry back into the registry that the whole process shares. The expectation
    // above is non-fatal, so a wrong message does not keep control from getting here; the load
    // that follows proves the entry works again.
    registry.registerBundleFormat("mlprogram", format);
    EXPECT_NO_THROW(MLModel::load(bundle));
}

TEST_F(MLProgramLoadTest, TensorsAndWorkingMemoryStayWithinTheirLimits) {
    // Under a limit of 128 elements: a convolution to five channels whose column buffer (21 taps
    // × 25 outputs floats) passes the 2048 bytes of working memory, and a tile whose result passes
    // the limit.
    MilWriter mil;
    // An input of 45 with 21 taps leaves 45 - 21 + 1 = 25 positions. Input (45), weight (5 * 21 =
    // 105) and result (5 * 25 = 125) all stay within 128 elements, so only the working memory can
    // be refused: 21 * 25 floats of 4 bytes are 2100 bytes, over 2048.
    mil.input("x", "fp32", {1, 1, 45});
    mil.raw("tensor<fp32, [5, 1, 21]> w = const()[name = string(\"w\"), val = " +
            testsupport::mil::literal("fp32", {5, 1, 21}, std::vector<double>(105, 1.0)) + "];");
    mil.returns({mil.op("conv", {{"x", "x"}, {"weight", "w"}}, "fp32", {1, 5, 25})});
    mil.function("tiled");
    // The input of 120 fits the limit of 128 on its own; repeating it twice gives 240, which does
    // not.
    mil.input("x", "fp32", {1, 1, 120});
    mil.returns({mil.op("tile", {{"x", "x"}, {"reps", mil.integers({1, 1, 2})}}, "fp32", {1, 1, 240})});
    const auto text = mil.text();
    const auto program = mlprogram::parseMil(text, "model.mil");

    // The weight is written as a literal in the text, so no weight file should be asked for. If
    // one were, std::logic_error would pass the PlatformError handlers below and fail the test.
    struct NoBlobs : mlprogram::BlobResolver {
        std::shared_ptr<const mlprogram::WeightBlobFile> file(const std::string&) override {
            throw std::logic_error("no blobs");
        }
    } blobs;
    mlprogram::MLProgramOptions options;
    options.maximumTensorElements = 128;
    platform::accelerate::ComputePool pool(1);
    // Built outside the try block, because the convolution has to load without complaint and be
    // refused only when it runs. Functions keep the order in which they were written: index 0 is
    // main, index 1 is tiled.
    const mlprogram::MilFunction conv(program.functions[0], "model.mil", blobs, options, pool);
    try {
        // The callbacks do nothing, since the run has to stop over its memory whatever values the
        // tensors hold.
        conv.run(
            {{1, 1, 45}}, [](std::size_t, mlprogram::MilTensor&) {}, [](std::size_t, const mlprogram::MilTensor&) {},
            {}, pool);
        ADD_FAILURE() << "the convolution ran";
    } catch (const platform::PlatformError& error) {
        EXPECT_NE(error.localizedDescription().find("bytes of working memory, more than the 2048 bytes allowed"),
                  std::string::npos)
            << error.localizedDescription();
    }
    try {
        // Here the constructor itself has to throw: the result shape follows from the declared
        // input and the constant reps, so it is known before any run.
        mlprogram::MilFunction tiled(program.functions[1], "model.mil", blobs, options, pool);
        ADD_FAILURE() << "the tile loaded";
    } catch (const platform::PlatformError& error) {
        EXPECT_NE(error.localizedDescription().find("would make a tensor of shape [1, 1, 240], more than 128 elements"),
                  std::string::npos)
            << error.localizedDescription();
    }
}

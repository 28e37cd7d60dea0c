/*
 * Runs small models end to end: a test writes a bundle, loads it, predicts, and compares the
 * output arrays or the text of the error. Inputs and backings are checked on the way into a
 * kernel, and the kernel's outputs on the way back. Kernels with special behaviour come from kinds
 * registered for the span of a test, before the model that names them is loaded. The later tests
 * turn to batches, cancellation and one model shared by several threads.
 */
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLArrayBatchProvider.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"

#include "tests/support/FakeModels.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform::coreml;
using platform::PlatformError;
using testsupport::elements;
using testsupport::FakeModel;
using testsupport::makeArray;

namespace {

MLDictionaryFeatureProvider features(MLDictionaryFeatureProvider::Dictionary dictionary) {
    return MLDictionaryFeatureProvider(std::move(dictionary));
}

// Returns null when the output is absent, so callers that dereference the result at once rely on a
// declared output. The shared pointer keeps the array alive after a temporary provider is gone.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// y = 2x over [1, 2] float32: weights [[2, 0], [0, 2]], bias [0, 1].
FakeModel doublingModel() {
    // One file serves both parameters: the first four floats, 16 bytes, are the weights, and the
    // bias starts at offset 16 with the last two. For x = [3, 4] the result is [2 * 3 + 0, 2 * 4 +
    // 1] = [6, 9].
    return std::move(FakeModel("affine")
                         .input("x", "float32", {1, 2})
                         .output("y", "float32", {1, 2})
                         .parameters(R"({"input": "x", "output": "y", "inputSize": 2, "outputSize": 2,
                                         "weights": {"file": "weights/weight.bin"},
                                         "bias": {"file": "weights/weight.bin", "offset": 16}})")
                         .floats("weights/weight.bin", {2, 0, 0, 2, 0, 1}));
}

// The message is copied into the returned string before the error is destroyed. If nothing is
// thrown, the empty text also makes the caller's search for a fragment fail.
std::string errorText(const std::function<void()>& work) {
    try {
        work();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), MLModelErrorDomain);
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

} // namespace

TEST(MLModelPrediction, IdentityGivesNewArraysInDeclaredOrder) {
    testsupport::TempDir dir;
    // Output names differ from input names, and c_out is float16 where c_in is float32, so that
    // value has to be converted and not just handed on.
    auto model = MLModel::load(FakeModel("identity")
                                   .input("h_in", "float32", {1, 3})
                                   .input("c_in", "float32", {1, 1})
                                   .output("h_out", "float32", {1, 3})
                                   .output("c_out", "float16", {1, 1})
                                   .writeCompiled(dir.path(), "Decoder"));
    auto h = makeArray({1, 3}, {1, 2, 3});
    auto input = features({{"h_in", MLFeatureValue(h)},
                           {"c_in", MLFeatureValue(makeArray({1, 1}, {0.1}))},
                           {"ignored", MLFeatureValue::fromString("extra")}});
    auto first = model->prediction(input);
    EXPECT_EQ(first->featureNames(), (std::vector<std::string>{"h_out", "c_out"}));
    // hOut is held to the end of the test, so its address cannot be reused and the pointer
    // comparison with the next call's array stays meaningful.
    auto hOut = outputArray(*first, "h_out");
    EXPECT_EQ(elements(*hOut), elements(*h));
    EXPECT_NE(hOut, h);
    EXPECT_EQ(outputArray(*first, "c_out")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_FALSE(first->featureValue("ignored"));
    EXPECT_NE(outputArray(*model->prediction(input), "h_out"), hOut); // new on every call
}

TEST(MLModelPrediction, InputsAreCheckedAgainstTheDescription) {
    testsupport::TempDir dir;
    // The second size of frames may run from 2 to 4, and the 0 in the output shape leaves that
    // size to be settled by the actual input. The optional speaker is left out of the calls below.
    auto model = MLModel::load(FakeModel("identity")
                                   .inputJson(R"({"name": "frames", "dataType": "float32", "shape": [1, -1],
                                                 "shapeConstraint": {"type": "range", "ranges": [[1, 1], [2, 4]]}})")
                                   .input("mask", "int32", {1, 2})
                                   .inputJson(R"({"name": "speaker", "type": "int64", "optional": true})")
                                   .output("out", "float32", {1, 0})
                                   .writeCompiled(dir.path(), "Checked"));
    auto mask = MLFeatureValue(makeArray({1, 2}, {1, 1}, MLMultiArrayDataType::int32));
    auto frames = [](std::int64_t n) {
        return MLFeatureValue(std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, n}, MLMultiArrayDataType::float32));
    };

    EXPECT_NO_THROW(model->prediction(features({{"frames", frames(2)}, {"mask", mask}})));
    // Both ends of the range are allowed: 2 passes above, 4 passes here and gives an output of [1,
    // 4], and 5 is refused below.
    EXPECT_EQ(outputArray(*model->prediction(features({{"frames", frames(4)}, {"mask", mask}})), "out")->shape(),
              (MLMultiArray::Shape{1, 4}));
    struct Case {
        MLDictionaryFeatureProvider::Dictionary inputs;
        const char* fault;
    };
    // Dimensions count from 0, so the size 5 is reported for dimension 1. A [2, 1] mask has as
    // many elements as [1, 2] and is still refused, because the shape must match and not just the
    // count.
    const Case cases[] = {
        {{{"mask", mask}}, "requires the input feature frames"},
        {{}, "requires the input feature frames"}, // the first missing one in declared order
        {{{"frames", frames(5)}, {"mask", mask}}, "outside the allowed range of dimension 1"},
        {{{"frames", MLFeatureValue(makeArray({1, 2}, {}, MLMultiArrayDataType::float64))}, {"mask", mask}},
         "has data type float64, not float32"},
        {{{"frames", frames(2)}, {"mask", MLFeatureValue::fromDouble(1)}}, "is of type double, not multiArray"},
        {{{"frames", frames(2)}, {"mask", MLFeatureValue(makeArray({2, 1}, {}, MLMultiArrayDataType::int32))}},
         "shape [2, 1] does not match [1, 2]"},
    };
    for (const auto& c : cases) {
        auto text = errorText([&] { model->prediction(features(c.inputs)); });
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    }
}

TEST(MLModelPrediction, BackingThatIsAlsoTheInputReceivesTheResult) {
    testsupport::TempDir dir;
    auto model = MLModel::load(doublingModel().writeCompiled(dir.path(), "Joint"));
    auto x = makeArray({1, 2}, {3, 4});
    MLPredictionOptions options;
    options.setOutputBackings({{"y", x}});
    auto outputs = model->prediction(features({{"x", MLFeatureValue(x)}}), options);
    // The pointers are equal: the backing itself comes back as the output, filled in place.
    EXPECT_EQ(outputArray(*outputs, "y"), x);
    EXPECT_EQ(elements(*x), (std::vector<double>{6, 9}));

    // A backing of another layout and type is filled through its strides.
    float padded[4] = {-1, -1, -1, -1};
    auto strided = std::make_shared<MLMultiArray>(padded, MLMultiArray::Shape{1, 2}, MLMultiArrayDataType::float32,
                                                  MLMultiArray::Shape{4, 2});
    options.setOutputBackings({{"y", strided}});
    model->prediction(features({{"x", MLFeatureValue(makeArray({1, 2}, {1, 1}))}}), options);
    EXPECT_EQ(std::vector<float>(padded, padded + 4), (std::vector<float>{2, -1, 3, -1}));

    // Unfit backings are refused before anything is written.
    auto wrongShape = makeArray({2, 1}, {7, 7});
    struct Case {
        MLPredictionOptions::OutputBackings backings;
        const char* fault;
    };
    for (const auto& c : {Case{{{"y", wrongShape}}, "has shape [2, 1], the output has shape [1, 2]"},
                          Case{{{"nope", wrongShape}}, "no output named nope"}, Case{{{"y", nullptr}}, "is empty"}}) {
        options.setOutputBackings(c.backings);
        auto text = errorText([&] {
            model->prediction(features({{"x", MLFeatureValue(makeArray({1, 2}, {1, 1}))}}), options);
        });
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    }
    EXPECT_EQ(elements(*wrongShape), (std::vector<double>{7, 7}));

    auto refusing = MLModel::load(doublingModel().acceptsOutputBackings(false).writeCompiled(dir.path(), "Refusing"));
    // This backing fits in name and shape, so the refusal comes from the model's own setting.
    options.setOutputBackings({{"y", makeArray({1, 2}, {})}});
    EXPECT_NE(errorText([&] {
                  refusing->prediction(features({{"x", MLFeatureValue(x)}}), options);
              }).find("does not accept output backings"),
              std::string::npos);
}

TEST(MLModelPrediction, KernelOutputsAreCheckedAndNeverAliasInputs) {
    testsupport::TempDir dir;
    // Declared before the registration, so it outlives the kernel function that reads it by
    // reference. Setting it between predictions changes what the loaded model's kernel returns.
    std::string mode;
    MLModelKindRegistry::ScopedRegistration kind(
        "test.echo", MLFunctionKind::withPredict([&](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& x = call.inputs().at("x");
            if (mode == "missing") return {};
            if (mode == "extra") return {{"y", x}, {"z", x}};
            if (mode == "type") return {{"y", MLFeatureValue::fromInt64(1)}};
            return {{"y", x}}; // the input array itself
        }));
    auto model = MLModel::load(FakeModel("test.echo")
                                   .input("x", "float32", {2})
                                   .output("y", "float32", {2})
                                   .writeCompiled(dir.path(), "Echo"));
    auto x = makeArray({2}, {5, 6});
    auto y = outputArray(*model->prediction(features({{"x", MLFeatureValue(x)}})), "y");
    // The kernel gave back the caller's own array, yet the result is another object with equal
    // elements. Otherwise a caller that changed the output would change its input.
    EXPECT_NE(y, x);
    EXPECT_EQ(elements(*y), elements(*x));
    for (auto [m, fault] :
         {std::pair{"missing", "did not produce the output y"}, std::pair{"extra", "produced the undeclared output z"},
          std::pair{"type", "is of type int64, not multiArray"}}) {
        mode = m;
        auto text = errorText([&] { model->prediction(features({{"x", MLFeatureValue(x)}})); });
        EXPECT_NE(text.find(fault), std::string::npos) << text;
    }
}

TEST(MLModelPrediction, ScriptedAndConstantKinds) {
    testsupport::TempDir dir;
    // A scripted value may be a plain list or an object with shape and values. The extra text
    // lands inside the parameters object, so it must be empty or begin with a comma. A new load
    // starts its own count of calls, which is why exhausted begins at 7 again.
    auto scripted = [&](const std::string& extra) {
        return MLModel::load(FakeModel("scripted")
                                 .input("step", "int32", {1})
                                 .output("token", "int32", {1})
                                 .parameters(R"({"calls": [{"token": [7]}, {"token": {"shape": [1], "values": [8]}},
                                                           {"error": "Scripted failure."}])" +
                                             extra + "}")
                                 .writeCompiled(dir.path(), "Scripted"));
    };
    auto step = [](double value) {
        return features({{"step", MLFeatureValue(makeArray({1}, {value}, MLMultiArrayDataType::int32))}});
    };
    auto token = [&](const MLModel& model, double value) {
        return outputArray(*model.prediction(step(value)), "token")->value(0);
    };

    // With cycle the list starts over after its last entry: calls 1 to 4 give 7, 8, the error and
    // 7. The error takes a turn like a value.
    auto byCount = scripted(R"(, "after": "cycle")");
    EXPECT_EQ(token(*byCount, 0), 7);
    EXPECT_EQ(token(*byCount, 0), 8);
    EXPECT_EQ(errorText([&] { byCount->prediction(step(0)); }), "Scripted failure.");
    EXPECT_EQ(token(*byCount, 0), 7);

    // Without an after setting the list runs once. Call 3 is the scripted error and call 4 is past
    // the end, counted from 1.
    auto exhausted = scripted("");
    EXPECT_EQ(token(*exhausted, 0), 7);
    EXPECT_EQ(token(*exhausted, 0), 8);
    EXPECT_THROW(exhausted->prediction(step(0)), PlatformError);
    EXPECT_NE(errorText([&] { exhausted->prediction(step(0)); }).find("call 4 has no entry"), std::string::npos);

    // The value of step is now the index into the list, counted from 0, whatever the order of the
    // calls: 1 gives 8, and then 0 gives 7.
    auto keyed = scripted(R"(, "selectBy": "step")");
    EXPECT_EQ(token(*keyed, 1), 8);
    EXPECT_EQ(token(*keyed, 0), 7);
    EXPECT_NE(errorText([&] { keyed->prediction(step(9)); }).find("no entry for step = 9"), std::string::npos);

    auto constant = MLModel::load(FakeModel("constant")
                                      .output("logits", "float32", {1, 3})
                                      .outputJson(R"({"name": "label", "type": "string"})")
                                      .parameters(R"({"values": {"logits": [0.5, 1.5, -1], "label": "speech"}})")
                                      .writeCompiled(dir.path(), "Constant"));
    auto first = constant->prediction(features({}));
    // Overwrites the first result. The second prediction must still give 0.5 there, which it would
    // not if the kernel handed out its stored array.
    outputArray(*first, "logits")->setValue(0, 99);
    auto second = constant->prediction(features({}));
    EXPECT_EQ(elements(*outputArray(*second, "logits")), (std::vector<double>{0.5, 1.5, -1}));
    EXPECT_EQ(second->featureValue("label")->stringValue(), "speech");

    auto failing = MLModel::load(
        FakeModel("failing").parameters(R"({"message": "Prediction refused."})").writeCompiled(dir.path(), "Failing"));
    auto text = errorText([&] { failing->prediction(features({})); });
    EXPECT_EQ(text, "Prediction refused.");
}

TEST(MLModelPrediction, BatchesGiveWhatTheKernelGives) {
    testsupport::TempDir dir;
    auto model = MLModel::load(doublingModel().writeCompiled(dir.path(), "Batch"));
    std::vector<std::shared_ptr<const MLFeatureProvider>> items;
    for (double v : {1.0, 2.0, 3.0}) {
        items.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            MLDictionaryFeatureProvider::Dictionary{{"x", MLFeatureValue(makeArray({1, 2}, {v, v}))}}));
    }
    MLArrayBatchProvider batch(items);
    auto results = model->predictions(batch);
    // The count is asserted because index 2 is read next. That item has v = 3, so y is [2 * 3 + 0,
    // 2 * 3 + 1] = [6, 7]. Index 3 is one past the end.
    ASSERT_EQ(results->count(), 3u);
    EXPECT_EQ(elements(*outputArray(*results->features(2), "y")), (std::vector<double>{6, 7}));
    EXPECT_THROW(results->features(3), std::out_of_range);

    // One array cannot keep three different results, so the batch is refused although the backing
    // fits a single item.
    MLPredictionOptions backed;
    backed.setOutputBackings({{"y", makeArray({1, 2}, {})}});
    EXPECT_THROW(model->predictions(batch, backed), PlatformError);

    // A kernel may give another count (an error path callers must handle).
    class ShortBatch : public MLModelKind {
        std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext&) const override {
            struct Kernel : MLModelKernel {
                MLKernelOutputs predict(const MLKernelCall&) const override { return {}; }
                std::vector<MLKernelOutputs> predictBatch(const std::vector<MLKernelCall>& calls) const override {
                    // Three calls give two results. At least one call is needed, because the size
                    // is unsigned and 0 - 1 would wrap to a huge length.
                    return std::vector<MLKernelOutputs>(calls.size() - 1);
                }
            };
            return std::make_shared<Kernel>();
        }
    };
    MLModelKindRegistry::ScopedRegistration kind("test.short", std::make_shared<ShortBatch>());
    // No output is declared, so the kernel's empty outputs are not a fault and the short count can
    // reach the caller.
    auto shortModel =
        MLModel::load(FakeModel("test.short").input("x", "float32", {1, 2}).writeCompiled(dir.path(), "Short"));
    EXPECT_EQ(shortModel->predictions(batch)->count(), 2u);
}

TEST(MLModelPrediction, AsyncFormChecksCancellationFirst) {
    testsupport::TempDir dir;
    std::atomic<int> runs{0};
    MLModelKindRegistry::ScopedRegistration kind("test.count", MLFunctionKind::withPredict([&](const MLKernelCall&) {
                                                     ++runs;
                                                     return MLKernelOutputs{};
                                                 }));
    auto model = MLModel::load(FakeModel("test.count").writeCompiled(dir.path(), "Count"));
    platform::CancellationToken token;
    model->prediction(features({}), {}, token);
    EXPECT_EQ(runs, 1);
    token.cancel();
    EXPECT_THROW(model->prediction(features({}), {}, token), platform::CancellationError);
    // The count is still 1, so the cancelled token stopped the call before the kernel was entered.
    EXPECT_EQ(runs, 1);
}

TEST(MLModelPrediction, EightThreadsPredictOnOneModel) {
    testsupport::TempDir dir;
    auto model = MLModel::load(doublingModel().writeCompiled(dir.path(), "Shared"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The model and
        // the counter are shared by reference, while options and arrays belong to one thread.
        threads.emplace_back([&, t] {
            MLPredictionOptions options;
            for (int i = 0; i < 50; ++i) {
                auto x = makeArray({1, 2}, {double(t), double(i)});
                auto backing = makeArray({1, 2}, {});
                // Odd turns use a backing and even turns clear it, so both ways of returning an
                // output run side by side.
                options.setOutputBackings(i % 2 ? MLPredictionOptions::OutputBackings{{"y", backing}}
                                                : MLPredictionOptions::OutputBackings{});
                auto y = outputArray(*model->prediction(features({{"x", MLFeatureValue(x)}}), options), "y");
                // Input [t, i] must give [2t, 2i + 1]: t = 3 and i = 10 give [6, 21]. Such small
                // whole numbers are exact in float32, so no tolerance is needed, and a result from
                // another thread would show in the first element.
                if (elements(*y) != std::vector<double>{2.0 * t, 2.0 * i + 1}) ++wrong;
            }
        });
    }
    // Joining makes the count final before it is checked. It must also happen before the scope
    // ends, because the threads use its locals and destroying a joinable std::thread ends the
    // program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

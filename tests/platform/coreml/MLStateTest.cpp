/*
 * Checks how models loaded from one bundle work on a shared MLState, using two small kernels
 * registered for the test and bundles written by FakeModel. A state is made by one model and
 * passed to each prediction; the accumulating kernel changes its buffer in place, and the reading
 * kernel or withMultiArray then shows what was left there. The tests cover sharing between
 * functions, the refusal of absent or unfitting states, and calls from several threads. The
 * kernels have to be registered before a bundle that names them is loaded, so each test creates
 * StatefulKinds first.
 */
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"

#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform::coreml;
using platform::PlatformError;
using testsupport::FakeModel;

namespace {

// "test.accumulate": adds the input "x" to the state buffer "acc" and outputs the new sum;
// "test.read": outputs the buffer plus one, leaving it alone.
class StatefulKinds {
public:
    // Both kernels address elements by a running index and leave the strides to MLMultiArray, so
    // they work on padded and dense buffers alike.
    StatefulKinds()
        : accumulate_("test.accumulate", MLFunctionKind::withPredict([](const MLKernelCall& call) {
                          // Taken by reference: the writes below go to the caller's state and are
                          // found there by the next prediction.
                          auto& acc = call.stateBuffer("acc");
                          const auto& x = call.inputArray("x");
                          auto sum = std::make_shared<MLMultiArray>(acc.shape(), MLMultiArrayDataType::float32);
                          for (std::int64_t i = 0; i < acc.count(); ++i) {
                              // A plain read, add and write without a lock or an atomic. It relies
                              // on predictions that use the same state not overlapping.
                              acc.setValue(i, acc.value(i) + x.value(i));
                              // Reads the element back after the write, so the output equals what
                              // the state now holds. The sum goes into an array of its own and is
                              // not changed by later predictions.
                              sum->setValue(i, acc.value(i));
                          }
                          return MLKernelOutputs{{"sum", MLFeatureValue(sum)}};
                      })),
          read_("test.read", MLFunctionKind::withPredict([](const MLKernelCall& call) {
                    auto& acc = call.stateBuffer("acc");
                    auto next = std::make_shared<MLMultiArray>(acc.shape(), MLMultiArrayDataType::float32);
                    for (std::int64_t i = 0; i < acc.count(); ++i)
                        next->setValue(i, acc.value(i) + 1);
                    return MLKernelOutputs{{"next", MLFeatureValue(next)}};
                })) {}

private:
    // Held as members so that the registrations live as long as the object, which the tests keep
    // for their whole body.
    MLModelKindRegistry::ScopedRegistration accumulate_;
    MLModelKindRegistry::ScopedRegistration read_;
};

// A bundle with the functions "prefill" (accumulate) and "generate" (read) sharing the state
// "acc" of shape [1, 2] stored with a padded row stride.
std::filesystem::path multifunctionBundle(const std::filesystem::path& folder) {
    // The state is declared before the first function and is common to both, whereas inputs and
    // outputs belong to the function named before them. With strides of 16 and 4, element [0, 1]
    // lies 4 elements after [0, 0]; a dense array would have 2 and 1.
    return FakeModel("test.accumulate")
        .state("acc", "float32", {1, 2}, {16, 4})
        .function("prefill", "test.accumulate")
        .input("x", "float32", {1, 2})
        .output("sum", "float32", {1, 2})
        .function("generate", "test.read")
        .output("next", "float32", {1, 2})
        .defaultFunction("generate")
        .writeCompiled(folder, "Flow");
}

MLDictionaryFeatureProvider input(double a, double b) {
    auto x = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 2}, MLMultiArrayDataType::float32);
    x->setValue(0, a);
    x->setValue(1, b);
    return MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}});
}

std::shared_ptr<MLModel> loadFunction(const std::filesystem::path& bundle, const std::string& name) {
    MLModelConfiguration configuration;
    configuration.setFunctionName(name);
    return MLModel::load(bundle, configuration);
}

// Copies the elements while the callback has access to the array. The index runs over count(), 2
// for the shape [1, 2], so the padding between stored elements does not appear in the result.
std::vector<double> buffer(MLState& state, const std::string& name) {
    std::vector<double> values;
    state.withMultiArray(name, [&](MLMultiArray& array) {
        for (std::int64_t i = 0; i < array.count(); ++i)
            values.push_back(array.value(i));
    });
    return values;
}

} // namespace

TEST(MLState, FunctionsOfOneBundleShareAState) {
    StatefulKinds kinds;
    testsupport::TempDir dir;
    const auto bundle = multifunctionBundle(dir.path());
    auto prefill = loadFunction(bundle, "prefill");
    auto generate = MLModel::load(bundle); // the default function
    // Main stays in the list beside the two added functions, although generate is the default and
    // is what a load without a name gives.
    EXPECT_EQ(generate->modelDescription().functionNames, (std::vector<std::string>{"main", "prefill", "generate"}));
    EXPECT_EQ(generate->modelDescription().outputDescriptions[0].name, "next");
    ASSERT_EQ(prefill->modelDescription().stateDescriptions.size(), 1u);
    EXPECT_EQ(prefill->modelDescription().stateDescriptions[0].stateConstraint->strides,
              (std::vector<std::int64_t>{16, 4}));

    // Made by generate but filled through prefill, which works because both functions declare the
    // same state. The sums are 0 + 1 + 10 = 11 and 0 + 2 + 20 = 22.
    auto state = generate->makeState();
    EXPECT_EQ(buffer(*state, "acc"), (std::vector<double>{0, 0}));
    prefill->prediction(input(1, 2), *state);
    prefill->prediction(input(10, 20), *state);
    EXPECT_EQ(buffer(*state, "acc"), (std::vector<double>{11, 22}));
    // Generate declares no inputs, so the provider is empty and the result comes from the state
    // alone: 22 + 1 = 23.
    auto next = generate->prediction(MLDictionaryFeatureProvider({}), *state);
    EXPECT_EQ(next->featureValue("next")->multiArrayValue()->value(1), 23);

    // Callers write state buffers through their strides.
    state->withMultiArray("acc", [](MLMultiArray& acc) {
        // With these strides, index [0, 1] is the element at offset 0 * 16 + 1 * 4 = 4. A write
        // that ignored them would land in the padding, and the read below would still find 22.
        EXPECT_EQ(acc.strides(), (MLMultiArray::Shape{16, 4}));
        acc.setValue({0, 1}, -5);
    });
    EXPECT_EQ(buffer(*state, "acc"), (std::vector<double>{11, -5}));
    EXPECT_EQ(buffer(*generate->makeState(), "acc"), (std::vector<double>{0, 0})); // states are independent
}

TEST(MLState, StatesAreRequiredAndMustFit) {
    StatefulKinds kinds;
    testsupport::TempDir dir;
    auto prefill = loadFunction(multifunctionBundle(dir.path()), "prefill");
    // Leaving out the state is an error for a function that declares one; no empty state is put in
    // its place.
    EXPECT_THROW(prefill->prediction(input(1, 1)), PlatformError);
    auto state = prefill->makeState();
    EXPECT_THROW(state->withMultiArray("other", [](MLMultiArray&) {}), PlatformError);

    // Has a state of the same name but with three elements instead of two, so a check by name
    // alone would let it pass.
    auto other = FakeModel("test.accumulate")
                     .state("acc", "float32", {1, 3})
                     .input("x", "float32", {1, 2})
                     .output("sum", "float32", {1, 2})
                     .writeCompiled(dir.path(), "Other");
    auto otherState = MLModel::load(other)->makeState();
    EXPECT_THROW(prefill->prediction(input(1, 1), *otherState), PlatformError);

    auto stateless = MLModel::load(FakeModel("identity").writeCompiled(dir.path(), "Stateless"));
    EXPECT_THROW(stateless->makeState(), PlatformError);
    // The reverse also fails: a model that declares no state does not ignore one it is given.
    EXPECT_THROW(stateless->prediction(MLDictionaryFeatureProvider({}), *state), PlatformError);
    // Writes the same bundle again under the same name; the load fails because it has no function
    // called decode.
    EXPECT_THROW(loadFunction(multifunctionBundle(dir.path()), "decode"), PlatformError);
}

// Eight threads add (1, 2) a hundred times each, so the end values are 8 * 100 * 1 = 800 and 8 *
// 100 * 2 = 1600. Overlapping calls could lose additions and leave smaller sums. All partial sums
// are whole numbers that float32 holds exactly, so the order of the calls does not matter.
TEST(MLState, PredictionsOnOneStateRunOneAtATime) {
    StatefulKinds kinds;
    testsupport::TempDir dir;
    auto prefill = loadFunction(multifunctionBundle(dir.path()), "prefill");
    auto state = prefill->makeState();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                prefill->prediction(input(1, 2), *state);
        });
    }
    // The threads refer to prefill and state by reference, so they have to end before the buffer
    // is read and before those variables go out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(buffer(*state, "acc"), (std::vector<double>{800, 1600}));
}

/*
 * Gives tests a classifier whose answers can be worked out by hand from byte overlap. A spec
 * becomes a model description with the declared inputs and outputs, and the registered kernel
 * fills whatever outputs that description lists. The kernel keeps no state between calls, so the
 * one registration serves models of every spec.
 */
#include "tests/support/ClassifierFakes.hpp"

#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <cmath>
#include <mutex>
#include <set>

namespace testsupport::classifier {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;

platform::coreml::MLFunctionKind::Predict classifier(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& context = call.inputArray("context_ids");
        const auto& options = call.inputArray("option_ids");
        const auto& mask = call.inputArray("option_mask");
        std::set<double> contextBytes;
        for (std::int64_t i = 0; i < 224; ++i)
            contextBytes.insert(context.value({0, i}));
        // Padded slots keep this −1, which is below the 0 of a live option that shares nothing
        // with the context.
        std::vector<double> logits(32, -1.0);
        double sum = 0;
        for (std::int64_t s = 0; s < 32; ++s) {
            if (mask.value({0, s}) != 1) continue;
            std::set<double> shared;
            for (std::int64_t j = 0; j < 96; ++j) {
                const auto id = options.value({0, s, j});
                // Id 0 is padding on both sides, so it must not count as a shared byte. The set
                // counts repeats once: option ids 5, 5, 7, 0 against a context with 5 and 7 give a
                // logit of 2.
                if (id != 0 && contextBytes.contains(id)) shared.insert(id);
            }
            logits[static_cast<std::size_t>(s)] = static_cast<double>(shared.size());
            sum += std::exp(logits[static_cast<std::size_t>(s)]);
        }
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            auto array = std::make_shared<MLMultiArray>(output.multiArrayConstraint->shape,
                                                        output.multiArrayConstraint->dataType);
            // A spec may declare logits of another shape, so the loop stops at the smaller of 32
            // and the array's own size.
            for (std::int64_t s = 0; s < std::min<std::int64_t>(32, array->count()); ++s) {
                const bool live = mask.value({0, s}) == 1;
                if (output.name == "logits") array->setValue(s, logits[static_cast<std::size_t>(s)]);
                // Only live slots divide by the sum, so a mask without live slots causes no
                // division by zero. Logits 2 and 0 give about 0.88 and 0.12.
                if (output.name == "probabilities" && live)
                    array->setValue(s, std::exp(logits[static_cast<std::size_t>(s)]) / sum);
            }
            outputs.emplace(output.name, MLFeatureValue(array));
        }
        return outputs;
    };
}

} // namespace

void registerClassifierKind() {
    static std::once_flag once;
    // call_once also makes concurrent first calls wait until the kind is registered.
    std::call_once(once, [] { fakes::registerKinds({{"kesr.fake.classifier", classifier}}); });
}

FakeModel classifierModel(const ClassifierSpec& spec) {
    registerClassifierKind();
    FakeModel model("kesr.fake.classifier");
    model.input("context_ids", "int32", {1, 224})
        .input("option_ids", "int32", {1, 32, 96})
        .input("option_mask", "int32", {1, 32});
    if (spec.extraInput) model.input("temperature", "float32", {1});
    model.output("logits", spec.logitsType, spec.logitsShape).output("probabilities", "float32", {1, 32});
    if (spec.extraOutput) model.output("embedding", "float32", {1, 8});
    return model;
}

std::filesystem::path writeClassifier(const std::filesystem::path& folder, const ClassifierSpec& spec) {
    return classifierModel(spec).writeCompiled(folder, "kesr_s1_forms_fp16_options32");
}

} // namespace testsupport::classifier

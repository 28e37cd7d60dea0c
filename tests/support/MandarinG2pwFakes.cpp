#include "tests/support/MandarinG2pwFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <mutex>
#include <stdexcept>

namespace testsupport::tts {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

platform::coreml::MLFunctionKind::Predict g2pwKernel(const MLKindContext& context) {
    // Both settings are read here and captured by value, so a prediction does not depend on the
    // context any more.
    const auto labels = context.parameters().at("labels").get<std::int64_t>();
    const auto mode = static_cast<G2pwFakeMode>(context.parameters().at("mode").get<int>());
    return [labels, mode](const MLKernelCall& call) -> MLKernelOutputs {
        if (mode == G2pwFakeMode::fail) throw std::runtime_error("the fake polyphone model fails");
        const auto& ids = call.inputArray("input_ids");
        const auto target = static_cast<std::int64_t>(call.inputArray("target_position").value(0));
        // A target at the last position has no neighbour and counts 0 for it.
        const auto next = target + 1 < ids.shape().at(1) ? ids.value({0, target + 1}) : 0.0;
        // Ids 3 and 5 with 6 labels choose 8 mod 6 = label 2.
        const auto chosen = static_cast<std::int64_t>(ids.value({0, target}) + next) % labels;
        auto logits = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, labels}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < labels; ++i)
            logits->setValue({0, i}, i == chosen ? 1.0 : 0.0);
        return {{mode == G2pwFakeMode::noLogits ? "scores" : "logits", MLFeatureValue(logits)}};
    };
}

} // namespace

std::filesystem::path writeG2pwModel(const std::filesystem::path& folder, int labels, G2pwFakeMode mode) {
    // The registry is shared by the process, so repeated calls must not register the kind again.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::coreml::MLModelKindRegistry::shared().registerKind(
            "g2pw.fake", std::make_shared<platform::coreml::MLFunctionKind>(g2pwKernel));
    });
    // The output name declared in this chain has to follow the same mode test as the kernel's
    // answer.
    return FakeModel("g2pw.fake")
        .input("input_ids", "int32", {1, -1})
        .input("attention_mask", "int32", {1, -1})
        .input("token_type_ids", "int32", {1, -1})
        .input("target_position", "int32", {1})
        .output(mode == G2pwFakeMode::noLogits ? "scores" : "logits", "float32", {1, labels})
        .parameters(platform::Json{{"labels", labels}, {"mode", static_cast<int>(mode)}}.dump())
        .writeCompiled(folder, "g2pw");
}

} // namespace testsupport::tts

#include "platform/coreml/kinds/GenericKinds.hpp"
#include "platform/coreml/kinds/KindSupport.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml::kinds {
namespace {

// Fails on purpose. Parameters: "stage": "load", "predict" (the default) or "compile";
// "message": the error's description (default "The model failed to <stage>."); "code": its
// code in MLModelErrorDomain (default 5, customModel). A model failing at "compile" loads
// from a compiled bundle but fails every prediction.
class FailingKernel : public MLModelKernel {
public:
    explicit FailingKernel(PlatformError error) : error_(std::move(error)) {}
    MLKernelOutputs predict(const MLKernelCall&) const override { throw error_; }

private:
    PlatformError error_;
};

struct Failure {
    std::string stage;
    PlatformError error;
};

Failure failureOf(const MLKindContext& context) {
    const auto& parameters = context.parameters();
    const auto stage = parameters.contains("stage") ? textParameter(context, parameters, "stage") : "predict";
    if (stage != "load" && stage != "predict" && stage != "compile") {
        throw context.invalidParameters("\"stage\" is not \"load\", \"predict\" or \"compile\"");
    }
    const auto message = parameters.contains("message") ? textParameter(context, parameters, "message")
                                                        : "The model failed to " + stage + ".";
    const auto code = parameters.contains("code") ? integerParameter(context, parameters, "code", -1'000'000, 1'000'000)
                                                  : static_cast<std::int64_t>(MLModelErrorCode::customModel);
    return {stage,
            PlatformError(MLModelErrorDomain, static_cast<int>(code), {{ErrorKey::localizedDescription, message}})};
}

class FailingKind : public MLModelKind {
public:
    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override {
        auto failure = failureOf(context);
        if (failure.stage == "load") throw failure.error;
        return std::make_shared<FailingKernel>(std::move(failure.error));
    }

    void checkCompilation(const MLKindContext& context) const override {
        auto failure = failureOf(context);
        if (failure.stage == "compile") throw failure.error;
    }
};

} // namespace

std::shared_ptr<const MLModelKind> makeFailingKind() { return std::make_shared<FailingKind>(); }

} // namespace platform::coreml::kinds

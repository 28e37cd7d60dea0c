#pragma once

#include "platform/coreml/MLModelKind.hpp"

#include <functional>

namespace platform::coreml {

// A kind made of functions, for tests and small fakes: `factory` runs at each load and gives
// the function that computes that model's predictions (called concurrently; see MLModelKernel).
class MLFunctionKind : public MLModelKind {
public:
    using Predict = std::function<MLKernelOutputs(const MLKernelCall&)>;
    using Factory = std::function<Predict(const MLKindContext&)>;

    explicit MLFunctionKind(Factory factory);
    // A kind whose predictions ignore the bundle's parameters.
    static std::shared_ptr<MLFunctionKind> withPredict(Predict predict);

    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override;

private:
    Factory factory_;
};

} // namespace platform::coreml

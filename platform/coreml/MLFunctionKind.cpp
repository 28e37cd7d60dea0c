/*
 * Adapts plain functions to the kind and kernel interfaces: each load runs the factory, and the
 * function it returns is wrapped in a FunctionKernel that forwards every prediction to it.
 */
#include "platform/coreml/MLFunctionKind.hpp"

namespace platform::coreml {
namespace {

class FunctionKernel : public MLModelKernel {
public:
    explicit FunctionKernel(MLFunctionKind::Predict predict) : predict_(std::move(predict)) {}
    MLKernelOutputs predict(const MLKernelCall& call) const override { return predict_(call); }

private:
    MLFunctionKind::Predict predict_;
};

} // namespace

// The default for kinds with nothing to verify at compile time: every parameter set passes.
void MLModelKind::checkCompilation(const MLKindContext&) const {}

MLFunctionKind::MLFunctionKind(Factory factory) : factory_(std::move(factory)) {}

std::shared_ptr<MLFunctionKind> MLFunctionKind::withPredict(Predict predict) {
    // The factory hands out a copy of the function at each load.
    return std::make_shared<MLFunctionKind>([predict = std::move(predict)](const MLKindContext&) { return predict; });
}

std::shared_ptr<const MLModelKernel> MLFunctionKind::makeKernel(const MLKindContext& context) const {
    return std::make_shared<FunctionKernel>(factory_(context));
}

} // namespace platform::coreml

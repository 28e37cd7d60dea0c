#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/MLModelKernel.hpp"
#include "platform/coreml/mlprogram/MilFunction.hpp"

#include <memory>

namespace platform::coreml::mlprogram {

// Runs one loaded MIL function for MLModel: copies the input arrays (any strides, float16,
// float32, float64 or int32 data) into the function's buffers, runs it on the model's compute
// pool with the call's state buffers, and gives each result as a new packed array of its
// declared data type. Thread safety: as MilFunction::run; the pool lets concurrent calls run
// side by side (a call that finds the pool busy runs on its own thread).
class MLProgramKernel : public MLModelKernel {
public:
    MLProgramKernel(std::shared_ptr<const MilFunction> function, std::shared_ptr<accelerate::ComputePool> pool);

    MLKernelOutputs predict(const MLKernelCall& call) const override;

    // The multi-array data type that carries a MIL element type in and out of a model; none
    // for types a multi-array cannot carry. Results of narrow integer and bool types come back as int32.
    static std::optional<MLMultiArrayDataType> inputDataType(MilElementType type);
    static std::optional<MLMultiArrayDataType> outputDataType(MilElementType type);

private:
    std::shared_ptr<const MilFunction> function_;
    std::shared_ptr<accelerate::ComputePool> pool_;
};

} // namespace platform::coreml::mlprogram

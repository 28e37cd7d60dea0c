/*
 * Runs a loaded function on the arrays of one prediction call. predict gathers input shapes, array
 * pointers and state buffers in the function's own order, then hands the function two callbacks:
 * one fills its input buffers through copyInput, the other turns each result into a new array
 * through resultArray. The data type mappings are also used when a model is loaded, so that a
 * feature no array can carry is refused before a kernel exists.
 */
#include "platform/coreml/mlprogram/MLProgramKernel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/Float16.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <cstring>

namespace platform::coreml::mlprogram {
namespace {

// Copies an input array into a function buffer of the same element count.
void copyInput(const MLMultiArray& array, MilTensor& destination) {
    const auto count = static_cast<std::size_t>(array.count());
    // The block copies read straight on from dataPointer, which needs elements without gaps and in
    // ascending order. Other layouts go to the loop at the end, which looks up each element by
    // index.
    if (array.isContiguous() && !array.hasNegativeStride()) {
        if (array.dataType() == MLMultiArrayDataType::float32 && destination.storage() == MilTensor::Storage::float32) {
            std::memcpy(destination.floats(), array.dataPointer(), count * sizeof(float));
            return;
        }
        if (array.dataType() == MLMultiArrayDataType::int32 && destination.storage() == MilTensor::Storage::int32) {
            std::memcpy(destination.ints(), array.dataPointer(), count * sizeof(std::int32_t));
            return;
        }
        // Half precision input is widened here because the destination buffer holds float32.
        if (array.dataType() == MLMultiArrayDataType::float16 && destination.storage() == MilTensor::Storage::float32) {
            accelerate::convertHalfToFloat({static_cast<const std::uint16_t*>(array.dataPointer()), count},
                                           {destination.floats(), count});
            return;
        }
    }
    // Handles what is left, such as strided arrays or differing types. Values pass through double,
    // which holds each int32 exactly; storing into int32 cuts the fraction, so 2.7 becomes 2, and
    // storing 16777217 into float32 gives 16777216. Storage other than float32 is written as
    // int32.
    for (std::int64_t i = 0; i < array.count(); ++i) {
        const double value = array.value(i);
        if (destination.storage() == MilTensor::Storage::float32) {
            destination.floats()[i] = static_cast<float>(value);
        } else {
            destination.ints()[i] = static_cast<std::int32_t>(value);
        }
    }
}

// A new packed array holding a result.
std::shared_ptr<MLMultiArray> resultArray(const MilTensor& stored, MLMultiArrayDataType type) {
    // A constant result in a form kernels read in place (packed, compressed) is given densely.
    const bool dense =
        stored.storage() != MilTensor::Storage::packed && stored.storage() != MilTensor::Storage::compressed;
    const MilTensor value = dense ? stored : stored.widened();
    MLMultiArray::Shape shape = value.shape();
    // A scalar result becomes an array of shape {1}, matching the shape its description states;
    // its count is still 1.
    if (shape.empty()) shape = {1};
    auto array = std::make_shared<MLMultiArray>(shape, type);
    const auto count = static_cast<std::size_t>(value.count());
    // An empty result has a shape but no elements, so there is nothing to copy.
    if (count == 0) return array;
    switch (type) {
    case MLMultiArrayDataType::float32:
        // Storage can differ from the declared type, so it is tested in both float cases: halves
        // are widened for a float32 array, and floats are narrowed for a float16 one.
        if (value.storage() == MilTensor::Storage::float16) {
            accelerate::convertHalfToFloat({value.halves(), count}, {static_cast<float*>(array->dataPointer()), count});
        } else {
            std::memcpy(array->dataPointer(), value.floats(), count * sizeof(float));
        }
        break;
    case MLMultiArrayDataType::float16:
        if (value.storage() == MilTensor::Storage::float16) {
            std::memcpy(array->dataPointer(), value.halves(), count * sizeof(std::uint16_t));
        } else {
            accelerate::convertFloatToHalf({value.floats(), count},
                                           {static_cast<std::uint16_t*>(array->dataPointer()), count});
        }
        break;
    // Covers int32, the one other type outputDataType gives; the value must then be stored as
    // int32.
    default: std::memcpy(array->dataPointer(), value.ints(), count * sizeof(std::int32_t)); break;
    }
    return array;
}

} // namespace

MLProgramKernel::MLProgramKernel(std::shared_ptr<const MilFunction> function,
                                 std::shared_ptr<accelerate::ComputePool> pool)
    : function_(std::move(function)), pool_(std::move(pool)) {}

std::optional<MLMultiArrayDataType> MLProgramKernel::inputDataType(MilElementType type) {
    switch (type) {
    case MilElementType::fp16: return MLMultiArrayDataType::float16;
    case MilElementType::fp32: return MLMultiArrayDataType::float32;
    case MilElementType::int32: return MLMultiArrayDataType::int32;
    default: return std::nullopt;
    }
}

std::optional<MLMultiArrayDataType> MLProgramKernel::outputDataType(MilElementType type) {
    if (auto exact = inputDataType(type)) return exact;
    // Results may have more types than inputs: computable types that are not floats and have no
    // array type of their own are carried as int32.
    if (isComputable(type) && !isFloat(type)) return MLMultiArrayDataType::int32;
    return std::nullopt;
}

MLKernelOutputs MLProgramKernel::predict(const MLKernelCall& call) const {
    const auto& inputs = function_->inputs();
    std::vector<MilShape> shapes;
    // Pointers, not copies: the arrays must outlive the run below, whose first callback reads them
    // by input index.
    std::vector<const MLMultiArray*> arrays;
    for (const auto& input : inputs) {
        const auto& array = call.inputArray(input.name);
        shapes.push_back(array.shape());
        arrays.push_back(&array);
    }
    // State buffers are passed as mutable pointers in the order of the function's states, with no
    // copy made here.
    std::vector<MLMultiArray*> states;
    for (const auto& state : function_->states())
        states.push_back(&call.stateBuffer(state.name));

    MLKernelOutputs outputs;
    const auto& results = function_->outputs();
    function_->run(
        shapes, [&](std::size_t i, MilTensor& destination) { copyInput(*arrays[i], destination); },
        [&](std::size_t o, const MilTensor& value) {
            // The optional can be dereferenced unchecked because load refuses a function with an
            // output that has no array type before it makes the kernel.
            const auto type = *outputDataType(results[o].type.element);
            outputs[results[o].name] = MLFeatureValue(resultArray(value, type));
        },
        states, *pool_);
    return outputs;
}

} // namespace platform::coreml::mlprogram

#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"
#include "platform/coreml/mlprogram/OperationSite.hpp"
#include "platform/coreml/mlprogram/Scratch.hpp"

#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// What a kernel sees while it runs one operation: its inputs and its outputs (allocated with the
// planned shapes, not cleared), the model's compute pool, scratch memory and, for state
// operations, the state buffers of the call. Used by one thread, during one call.
class RunContext {
public:
    RunContext(const OperationSite& site, const std::vector<int>& inputIds, const std::vector<int>& outputIds,
               std::vector<MilTensor>& slots, accelerate::ComputePool& pool, Scratch& scratch,
               const std::vector<MLMultiArray*>* states);

    std::size_t inputCount() const { return inputIds_.size(); }
    bool hasInput(std::size_t k) const { return inputIds_[k] >= 0; }
    const MilTensor& input(std::size_t k) const { return slots_[static_cast<std::size_t>(inputIds_[k])]; }
    std::size_t rank(std::size_t k) const { return input(k).rank(); }
    MilTensor& output(std::size_t j) { return slots_[static_cast<std::size_t>(outputIds_[j])]; }
    accelerate::ComputePool& pool() const { return pool_; }
    Scratch& scratch() const { return scratch_; }
    // The state buffer input k names; fails outside a stateful call.
    MLMultiArray& state(std::size_t k) const;

    // Fails the prediction: "The operation <site> <what>."
    [[noreturn]] void fail(const std::string& what) const;

private:
    const OperationSite& site_;
    const std::vector<int>& inputIds_;
    const std::vector<int>& outputIds_;
    std::vector<MilTensor>& slots_;
    accelerate::ComputePool& pool_;
    Scratch& scratch_;
    const std::vector<MLMultiArray*>* states_;
};

} // namespace platform::coreml::mlprogram

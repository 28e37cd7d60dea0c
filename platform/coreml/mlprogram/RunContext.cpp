/*
 * Binds one operation to the slots, pool and scratch memory it runs with, all by reference, so
 * they must outlive the context. State lookups and kernels report trouble through the same fail,
 * which names the operation.
 */
#include "platform/coreml/mlprogram/RunContext.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml::mlprogram {

RunContext::RunContext(const OperationSite& site, const std::vector<int>& inputIds, const std::vector<int>& outputIds,
                       std::vector<MilTensor>& slots, accelerate::ComputePool& pool, Scratch& scratch,
                       const std::vector<MLMultiArray*>* states)
    : site_(site), inputIds_(inputIds), outputIds_(outputIds), slots_(slots), pool_(pool), scratch_(scratch),
      states_(states) {}

MLMultiArray& RunContext::state(std::size_t k) const {
    const auto id = static_cast<std::size_t>(inputIds_[k]);
    // An absent input has a negative id, which the cast turns into a huge index that the size test
    // rejects.
    if (!states_ || id >= states_->size() || !(*states_)[id]) fail("has no state buffer in this call");
    return *(*states_)[id];
}

void RunContext::fail(const std::string& what) const {
    throw makeMLModelError(MLModelErrorCode::customModel, "The operation " + site_.describe() + " " + what + ".");
}

} // namespace platform::coreml::mlprogram

/*
 * Runs a batch as sequential predict() calls on the caller's thread; if one throws, the results
 * gathered so far are lost.
 */
#include "platform/coreml/MLModelKernel.hpp"

namespace platform::coreml {

std::vector<MLKernelOutputs> MLModelKernel::predictBatch(const std::vector<MLKernelCall>& calls) const {
    std::vector<MLKernelOutputs> results;
    results.reserve(calls.size());
    for (const auto& call : calls)
        results.push_back(predict(call));
    return results;
}

} // namespace platform::coreml

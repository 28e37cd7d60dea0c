#pragma once

#include "platform/coreml/MLKernelCall.hpp"

#include <map>
#include <string>
#include <vector>

namespace platform::coreml {

// The outputs a kernel computes, by name. Arrays must be new for each call (or the runtime
// copies them): callers keep unbacked outputs as their own state.
using MLKernelOutputs = std::map<std::string, MLFeatureValue>;

// The runnable form of one model function, made by its kind at load. A loaded model calls its
// kernel from any number of threads at once, so predict() must be safe to run concurrently
// (keep per-call data on the stack; guard or make atomic anything shared).
class MLModelKernel {
public:
    virtual ~MLModelKernel() = default;
    virtual MLKernelOutputs predict(const MLKernelCall& call) const = 0;
    // One result per call, in order, unless a kernel chooses otherwise (the runtime passes on
    // however many it gives). The default predicts each call in turn.
    virtual std::vector<MLKernelOutputs> predictBatch(const std::vector<MLKernelCall>& calls) const;
};

} // namespace platform::coreml

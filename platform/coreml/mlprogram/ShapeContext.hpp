#pragma once

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mlprogram/OperationSite.hpp"
#include "platform/coreml/mlprogram/PlanValue.hpp"

#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// What a kernel sees while a plan infers the shapes of one operation: the types and shapes of
// its inputs (by position in the operation's input list), the contents of inputs already known,
// and where its output types and shapes go. Used by one thread, during one call.
class ShapeContext {
public:
    // Thrown by requireValue() while planning ahead of a call when the contents it needs are
    // computed only while the program runs: the plan then leaves this operation and the ones
    // after it to be shaped during each call, from the values computed by then.
    struct ValueDependent {};

    ShapeContext(const OperationSite& site, const std::vector<int>& inputIds, const std::vector<int>& outputIds,
                 std::vector<PlanValue>& values, std::int64_t maximumElements, MLModelErrorCode errorCode);

    std::size_t inputCount() const { return inputIds_.size(); }
    std::size_t outputCount() const { return outputIds_.size(); }
    bool hasInput(std::size_t k) const { return inputIds_[k] >= 0; }
    const MilShape& shape(std::size_t k) const { return input(k).shape; }
    std::size_t rank(std::size_t k) const { return input(k).shape.size(); }
    MilElementType type(std::size_t k) const { return input(k).type; }
    // The contents of input k when known before the run, else null.
    const MilTensor* value(std::size_t k) const;
    // The contents of input k, which give the output's shape: throws ValueDependent while
    // planning ahead when they are not known yet, and fails when input k is absent.
    const MilTensor& requireValue(std::size_t k, const std::string& what) const;

    // Declares output j; fails when its element count passes the program's limit.
    void setOutput(std::size_t j, MilElementType type, MilShape shape);
    // Declares output j with contents known now (the operation then does not run).
    void setOutputValue(std::size_t j, MilTensor value);

    // Fails the plan: "The operation <site> <what>."
    [[noreturn]] void fail(const std::string& what) const;

private:
    const PlanValue& input(std::size_t k) const { return values_[static_cast<std::size_t>(inputIds_[k])]; }

    const OperationSite& site_;
    const std::vector<int>& inputIds_;
    const std::vector<int>& outputIds_;
    std::vector<PlanValue>& values_;
    std::int64_t maximumElements_;
    MLModelErrorCode errorCode_;
};

} // namespace platform::coreml::mlprogram

#pragma once

#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/coreml/mlprogram/RunContext.hpp"
#include "platform/coreml/mlprogram/ShapeContext.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::coreml::mlprogram {

// The runnable form of one operation, made at load by its factory (OpRegistry) with every
// constant parameter read and checked. A plan asks it for the output shapes once per input
// shape; a run calls run() with outputs of those shapes. Kernels are immutable, and run() may
// be called from several threads at once with different contexts.
class OpKernel {
public:
    // An activation applied to every element of input 0 by one of the vector maps.
    struct ElementMap {
        accelerate::ActivationMaps::Map map;
        float alpha;
    };

    virtual ~OpKernel() = default;
    virtual void inferShapes(ShapeContext& context) const = 0;
    virtual void run(RunContext& context) const = 0;
    // True when run() leaves its fp16 outputs holding half-precision values: it only moves
    // input elements around (reshape, gather, concat, ...), or it rounds what it computes while
    // that is still in the cache. The runtime rounds the fp16 outputs of the other kernels.
    virtual bool roundsHalfResults() const { return false; }
    // True when output 0 holds the elements of input 0, in their order, under another shape
    // (reshape, expand_dims, squeeze): a plan may let it share input 0's buffer instead of
    // running it. run() still copies, for the runs that cannot share.
    virtual bool viewsInput() const { return false; }
    // True when a run reads or writes call state, so it can never be run ahead of a call.
    virtual bool usesState() const { return false; }
    // True when each element of output 0 is computed from the elements of the inputs at its
    // position, an input of size 1 along a dimension standing for all positions along it
    // (elementwise operations of two operands): such a kernel gives the same result from an input
    // as from that input repeated along its dimensions of size 1.
    virtual bool broadcastsInputs() const { return false; }
    // True when output 0 is input 0 repeated along its dimensions (tile).
    virtual bool repeatsInput() const { return false; }
    // The map of an activation kernel (output 0 = map(input 0), same type and shape), if it is one.
    virtual std::optional<ElementMap> elementMap() const { return std::nullopt; }
    // For a slice: the range [first, end) of the last axis of an input 0 of `shape` that output 0
    // holds, when it takes every element of the other axes in order and its bounds are among
    // `known` (input k's value when known at load, else null); none for other kernels.
    virtual std::optional<std::pair<std::int64_t, std::int64_t>>
    lastAxisRange(const MilShape& shape, const std::vector<const MilTensor*>& known) const {
        static_cast<void>(shape);
        static_cast<void>(known);
        return std::nullopt;
    }
    // For a split into pieces one after another along an axis: the axis, as the operation gives
    // it. Where the dimensions before it are all 1, each output is one run of input 0's elements.
    virtual std::optional<std::int64_t> splitAxis() const { return std::nullopt; }
    // For a concat that puts its inputs one after another: the axis, as the operation gives it.
    virtual std::optional<std::int64_t> joinAxis() const { return std::nullopt; }
    // A kernel that also applies `next` to its output 0 while each block of it is in the cache,
    // rounding an fp16 result to half precision before and after as the two operations would, so
    // that the activation's own pass over memory is saved; none when this kernel cannot.
    virtual std::unique_ptr<const OpKernel> followedBy(const ElementMap& next) const {
        static_cast<void>(next);
        return nullptr;
    }
    // A kernel that also runs `next`, an operation of two float operands that reads output 0 (of
    // float type) as its operand `position` and has the same output shape, on each block of
    // output 0 while it is in the cache, rounding in between as the two operations would. Its
    // inputs are this kernel's followed by next's other operand. None when this kernel cannot.
    virtual std::unique_ptr<const OpKernel> followedByOperation(const OpKernel& next, std::size_t position) const {
        static_cast<void>(next);
        static_cast<void>(position);
        return nullptr;
    }
};

} // namespace platform::coreml::mlprogram

#pragma once

#include "platform/coreml/mlprogram/OpKernel.hpp"

namespace platform::coreml::mlprogram::ops {

// Rotary positions in one pass: x · cos + turned(x) · sin, where turned(x) is each run of x's
// last axis with its halves swapped and the new first half negated (−x₂, x₁). Inputs x, cos and
// sin; cos and sin have x's last axis and broadcast to x's shape. An fp16 result is rounded
// after each product and after the sum, as the slices, products and sum it stands for would
// round it, so the results are the same bit for bit; the halves and their join are never
// written out.
class RotationKernel final : public OpKernel {
public:
    void inferShapes(ShapeContext& context) const override;
    void run(RunContext& context) const override;
    bool roundsHalfResults() const override { return true; }
};

} // namespace platform::coreml::mlprogram::ops

#pragma once

#include "platform/coreml/MLMultiArrayDataType.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <cstdint>
#include <vector>

namespace platform::coreml {

// The declared layout of a multi-array feature. A dimension of 0 or less is flexible: its
// size is decided per prediction (and checked by the shape constraint).
struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    friend bool operator==(const MLMultiArrayConstraint&, const MLMultiArrayConstraint&) = default;
};

} // namespace platform::coreml

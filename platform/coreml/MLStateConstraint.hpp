#pragma once

#include "platform/coreml/MLMultiArrayDataType.hpp"

#include <cstdint>
#include <vector>

namespace platform::coreml {

// The layout of one state buffer: a fixed shape, a data type and the strides its storage has
// (packed row-major unless the bundle declares others).
struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
    std::vector<std::int64_t> strides;

    friend bool operator==(const MLStateConstraint&, const MLStateConstraint&) = default;
};

} // namespace platform::coreml

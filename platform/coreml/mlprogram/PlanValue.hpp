#pragma once

#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <optional>

namespace platform::coreml::mlprogram {

// What a plan knows of one value before a run: its type and shape, and its contents when they
// are known already (a constant, or a value computed from constants and shapes alone).
struct PlanValue {
    MilElementType type = MilElementType::fp32;
    MilShape shape;
    bool defined = false;
    std::optional<MilTensor> known;
};

} // namespace platform::coreml::mlprogram

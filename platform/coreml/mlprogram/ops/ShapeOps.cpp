#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerShapeOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

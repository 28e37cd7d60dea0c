#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerStateOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerLinearOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

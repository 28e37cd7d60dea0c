#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerReductionOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerNormalizationOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerRecurrentOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerIndexingOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

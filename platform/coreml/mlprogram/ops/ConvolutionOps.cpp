#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {

void registerConvolutionOps(OpRegistry&) {}

} // namespace platform::coreml::mlprogram::ops

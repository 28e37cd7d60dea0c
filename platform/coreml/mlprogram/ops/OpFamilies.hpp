#pragma once

#include "platform/coreml/mlprogram/OpRegistry.hpp"

// The operation families of the ML Program runtime; each adds its operations to a registry.
namespace platform::coreml::mlprogram::ops {

void registerConstantOps(OpRegistry& registry);      // const and constexpr_*
void registerElementwiseOps(OpRegistry& registry);   // unary, binary, comparison, logical, select, cast
void registerReductionOps(OpRegistry& registry);     // reduce_*, argmax/argmin, softmax, cumsum, topk, argsort
void registerNormalizationOps(OpRegistry& registry); // layer, batch, instance and l2 norm
void registerLinearOps(OpRegistry& registry);        // linear, matmul, attention
void registerConvolutionOps(OpRegistry& registry);   // conv, conv_transpose, pooling, upsampling
void registerRecurrentOps(OpRegistry& registry);     // lstm
void registerShapeOps(OpRegistry& registry);         // reshape, transpose, concat, slices, pad, fill, ...
void registerIndexingOps(OpRegistry& registry);      // gather and scatter
void registerStateOps(OpRegistry& registry);         // read_state, write_state

} // namespace platform::coreml::mlprogram::ops

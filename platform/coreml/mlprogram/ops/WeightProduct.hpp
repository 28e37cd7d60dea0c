#pragma once

#include "platform/coreml/mlprogram/OpKernel.hpp"
#include "platform/coreml/mlprogram/RunContext.hpp"

#include <cstdint>

namespace platform::coreml::mlprogram::ops {

// What is done to each block of a product while it is still in the cache: a bias added to every
// row, rounding to half precision for an fp16 result, and an activation of the following
// operation (its result rounded again).
struct ProductFinish {
    const float* bias = nullptr; // one value per output, or none
    bool toHalf = false;
    std::optional<OpKernel::ElementMap> then;
};

// out[rows × outputs] = x[rows × inputs] · weightᵀ, with `weight` a [outputs, inputs] matrix
// held as float32 (used in place), as halves or compressed (widened or expanded block by block as
// it is used, so a prediction never holds a float32 copy of the whole weight). A few rows take a
// kernel that reads each weight once, widening halves or decoding codes in registers. The product is split over the
// context's pool by blocks of rows or of weight rows; `ldOut` is the row stride of `out`.
void multiplyByWeightRows(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs,
                          const MilTensor& weight, std::int64_t weightOffset, std::int64_t outputs, float* out,
                          std::int64_t ldOut, const ProductFinish& finish = {});

// out[outputs × columns] = W · b, with b [inputs × columns] and W a constant weight: rows
// [first, first + outputs) of an [*, inputs] matrix, or (`transposed`) the transpose of rows
// [first, first + inputs) of an [*, outputs] matrix, as a convolution's weights stand beside its
// column matrix. Float32 weights are used in place; halves are widened (compressed weights
// expanded) a panel of outputs at a time into the thread's own buffer, so no float32 copy of the
// whole weight is made. Split over the context's pool by panels of outputs and blocks of columns;
// where the panel kernel runs and W is not transposed, by blocks of columns of b, packed into its
// layout, and blocks of weight rows instead. `out` has row stride `columns`.
void multiplyWeightBy(RunContext& context, const MilTensor& weight, bool transposed, std::int64_t first,
                      std::int64_t outputs, std::int64_t inputs, const float* b, std::int64_t columns, float* out);

} // namespace platform::coreml::mlprogram::ops

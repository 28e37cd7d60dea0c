#pragma once

#include "platform/coreml/mlprogram/RunContext.hpp"

#include <cstdint>

namespace platform::coreml::mlprogram::ops {

// What is done to each block of a product while it is still in the cache: a bias added to every
// row, and rounding to half precision for an fp16 result.
struct ProductFinish {
    const float* bias = nullptr; // one value per output, or none
    bool toHalf = false;
};

// out[rows × outputs] = x[rows × inputs] · weightᵀ, with `weight` a [outputs, inputs] matrix
// held as float32 (used in place), as halves or compressed (widened or expanded block by block as
// it is used, so a prediction never holds a float32 copy of the whole weight). A few rows take a
// kernel that reads each weight once, widening halves or decoding codes in registers. The product is split over the
// context's pool by blocks of rows or of weight rows; `ldOut` is the row stride of `out`.
void multiplyByWeightRows(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs,
                          const MilTensor& weight, std::int64_t weightOffset, std::int64_t outputs, float* out,
                          std::int64_t ldOut, const ProductFinish& finish = {});

} // namespace platform::coreml::mlprogram::ops

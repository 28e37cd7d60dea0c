#pragma once

#include "platform/whisper/WhisperWeights.hpp"

#include <span>
#include <vector>

// Building blocks of the forward pass over row-major float32 matrices. Matrix products go
// through BLAS with its current thread count.
namespace platform::whisper::math {

// Threads of the matrix products from now on, process-wide (at least 1).
void setThreadCount(int threads);

// c[m x n] = a[m x k] * b[n x k]^T (+ c when `accumulate`); leading dimensions in floats.
void multiplyTransposed(const float* a, int m, int k, int lda, const float* b, int n, int ldb, float* c, int ldc,
                        bool accumulate = false);

// y[rows x outputs] = x[rows x inputs] W^T + bias (added to y when `accumulate`).
void linear(const WhisperLinear& layer, const float* x, int rows, float* y, bool accumulate = false);

// Per-row layer normalisation (epsilon 1e-5) with the norm's scale and shift.
void layerNorm(const WhisperNorm& norm, const float* x, int rows, int width, float* y);

// Exact GELU, x * Phi(x), in place.
void gelu(std::span<float> values);

// Multi-head scaled dot-product attention of `queries` rows over `keys` rows, all of
// `width` = heads * head size, with row strides ldq/ldk/ldv/ldo. With `causalOffset` >= 0
// query i sees keys 0 .. causalOffset + i only. `scratch` is reused between calls.
struct AttentionShape {
    int queries = 0;
    int keys = 0;
    int width = 0;
    int heads = 1;
    int causalOffset = -1;
};
void attention(const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
               float* out, int ldo, std::vector<float>& scratch);

// Turns a row of scores into probabilities in place (entries of -infinity become 0).
void softmax(std::span<float> row);

} // namespace platform::whisper::math

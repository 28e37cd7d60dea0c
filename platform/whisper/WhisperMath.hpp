#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/WhisperWeights.hpp"

#include <span>

// Building blocks of the forward pass over row-major float32 activations, with the weights in
// their stored types. Work is split over the compute pool that the caller passes in; with a
// pool of one thread everything runs on the caller. The results do not depend on the pool's
// size. Each function is safe from several threads on distinct outputs.
namespace platform::whisper::math {

using accelerate::ComputePool;

// y[rows x outputs] = x[rows x inputs] W^T (added to y when `accumulate`). A few rows (the
// decoder's tokens) go through the row kernels, which read every stored weight once for all
// rows; more rows (the encoder's frames) expand the weights to float32 a tile of rows at a
// time and multiply each tile with BLAS.
void multiply(ComputePool& pool, const WeightMatrix& w, const float* x, int rows, float* y, bool accumulate = false);

// The same plus the layer's bias.
void linear(ComputePool& pool, const WhisperLinear& layer, const float* x, int rows, float* y, bool accumulate = false);

// Per-row layer normalisation (epsilon 1e-5) with the norm's scale and shift, on the calling
// thread or split over the pool.
void layerNorm(const WhisperNorm& norm, const float* x, int rows, int width, float* y);
void layerNorm(ComputePool& pool, const WhisperNorm& norm, const float* x, int rows, int width, float* y);

// GELU, x * Phi(x), in place with `kernels`, split over the pool.
void gelu(ComputePool& pool, const RowKernels& kernels, std::span<float> values);

// Multi-head scaled dot-product attention of `queries` rows over all `keys` rows, each of
// `width` = heads * head size, with row strides ldq/ldk/ldv/ldo. It runs in blocks of query
// rows per head, so only one block of scores per thread is ever held.
struct AttentionShape {
    int queries = 0;
    int keys = 0;
    int width = 0;
    int heads = 1;
};
void attention(ComputePool& pool, const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk,
               const float* v, int ldv, float* out, int ldo);

// Turns a row of scores into probabilities in place (entries of -infinity become 0).
void softmax(std::span<float> row);

} // namespace platform::whisper::math

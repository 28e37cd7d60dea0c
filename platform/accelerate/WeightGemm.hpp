#pragma once

#include <cstdint>

namespace platform::accelerate {

// A product of a few float32 rows with the weight matrix of a linear layer, read where it lies:
//
//   C[i][j] = sum over p of A[i][p] * W[j][p]
//
// A is m x k (row stride lda), W is n x k (row stride ldw) held as float32 or as IEEE binary16
// (exactly one of w32 and w16 is set), C is m x n (row stride ldc). The fast kernel widens each
// half in a register as it multiplies, so every weight is read from memory once per call however
// many rows A has, and no float32 copy of a half-precision matrix is ever made. It suits the
// rows of a decoding step; for many rows a BLAS product over widened panels is faster.
//
// Each element of C is summed in the same order whatever m, n or the split over threads, so a
// row gives the same bits alone as in a batch, on one thread as on many.
struct WeightGemmArguments {
    int m = 0;
    int n = 0;
    int k = 0;
    const float* a = nullptr;
    int lda = 0;
    const float* w32 = nullptr;
    const std::uint16_t* w16 = nullptr;
    int ldw = 0;
    float* c = nullptr;
    int ldc = 0;
};

// The plain loops, for checking the fast kernel.
void weightGemmPlain(const WeightGemmArguments& arguments);

// True when the processor runs the fast kernel (AVX2, FMA and F16C); otherwise weightGemm runs the
// plain loops, and callers with a faster way of their own should take it.
bool weightGemmIsFast();

// The fast kernel on the calling thread. A caller splits a large product over threads by
// ranges of weight rows (columns of C), which keeps each thread's weights its own.
void weightGemm(const WeightGemmArguments& arguments);

} // namespace platform::accelerate

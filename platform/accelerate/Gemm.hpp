#pragma once

#include <cstddef>

namespace platform::accelerate {

class ComputePool;

enum class Transpose : bool { no, yes };

// One row-major matrix product C = alpha * op(A) * op(B) + beta * C, where op(A) is m x k,
// op(B) is k x n and C is m x n; lda, ldb and ldc are the row strides in elements.
template <class Element> struct BasicGemmArguments {
    Transpose transposeA = Transpose::no;
    Transpose transposeB = Transpose::no;
    int m = 0;
    int n = 0;
    int k = 0;
    Element alpha = 1;
    const Element* a = nullptr;
    int lda = 0;
    const Element* b = nullptr;
    int ldb = 0;
    Element beta = 0;
    Element* c = nullptr;
    int ldc = 0;
};
using GemmArguments = BasicGemmArguments<float>;
using DoubleGemmArguments = BasicGemmArguments<double>;

// Matrix routines over the system BLAS (OpenBLAS). The BLAS library is kept single-threaded for
// the whole process, set once on first use and never changed again: parallel work goes through a
// ComputePool that its runtime owns, so no call changes a setting another caller depends on.
// All functions may run concurrently from any number of threads on distinct outputs.

// Runs the product on the calling thread.
void gemm(const GemmArguments& arguments);
void gemm(const DoubleGemmArguments& arguments);

// Runs the product split into blocks of rows of C over the pool's threads.
void gemm(ComputePool& pool, const GemmArguments& arguments);

// y = alpha * op(A) * x + beta * y, with A an m x n row-major matrix of row stride lda; op(A) is A
// (y has m elements, x has n) or its transpose (y has n elements, x has m).
void gemv(Transpose transposeA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
          float* y);
void gemv(Transpose transposeA, int m, int n, double alpha, const double* a, int lda, const double* x, double beta,
          double* y);

// destination[i * destinationStride] = source[i * sourceStride] for i in [0, count).
void stridedCopy(std::size_t count, const float* source, std::ptrdiff_t sourceStride, float* destination,
                 std::ptrdiff_t destinationStride);

} // namespace platform::accelerate

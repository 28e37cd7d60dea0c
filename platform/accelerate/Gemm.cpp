/*
 * Checks the shape of a matrix or matrix-vector product and hands it to OpenBLAS, throwing
 * std::invalid_argument before any output is written. The single-threaded float and double gemm
 * share one path through runChecked, where the overloads of runBlas pick the BLAS routine. The
 * pooled gemm checks the whole product once, describes blocks of rows with rowBlock and sends each
 * through runBlas on a pool thread. Both paths, and gemv, limit BLAS to one thread before they
 * call it.
 */
#include "platform/accelerate/Gemm.hpp"

#include "platform/accelerate/ComputePool.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace platform::accelerate {
namespace {

void keepBlasSingleThreaded() {
    // Callers racing on the first use wait in call_once until the setting is made, so none reaches
    // BLAS ahead of it.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

CBLAS_TRANSPOSE blasTranspose(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }

template <class Element> void checkShape(const BasicGemmArguments<Element>& g) {
    if (g.m < 0 || g.n < 0 || g.k < 0) throw std::invalid_argument("gemm: negative dimension");
    // A stored row of A has m elements when A is transposed, else k: with m = 2, k = 3 and a
    // transpose, A is stored as 3 x 2 and lda must be at least 2. The strides must be at least 1
    // even for empty matrices.
    const int aColumns = g.transposeA == Transpose::yes ? g.m : g.k;
    const int bColumns = g.transposeB == Transpose::yes ? g.k : g.n;
    if (g.lda < std::max(1, aColumns) || g.ldb < std::max(1, bColumns) || g.ldc < std::max(1, g.n))
        throw std::invalid_argument("gemm: a row stride is shorter than its row");
}

void runBlas(const GemmArguments& g) {
    if (g.m == 0 || g.n == 0) return;
    cblas_sgemm(CblasRowMajor, blasTranspose(g.transposeA), blasTranspose(g.transposeB), g.m, g.n, g.k, g.alpha, g.a,
                g.lda, g.b, g.ldb, g.beta, g.c, g.ldc);
}

void runBlas(const DoubleGemmArguments& g) {
    if (g.m == 0 || g.n == 0) return;
    cblas_dgemm(CblasRowMajor, blasTranspose(g.transposeA), blasTranspose(g.transposeB), g.m, g.n, g.k, g.alpha, g.a,
                g.lda, g.b, g.ldb, g.beta, g.c, g.ldc);
}

void checkGemvShape(int m, int n, int lda) {
    if (m < 0 || n < 0 || lda < std::max(1, n)) throw std::invalid_argument("gemv: bad shape");
}

// The rows [first, first + count) of C, as a product of its own.
GemmArguments rowBlock(const GemmArguments& g, int first, int count) {
    GemmArguments block = g;
    block.m = count;
    // Row `first` of op(A) is a column of the stored A when it is transposed: for first = 25 and
    // lda = 64 the offset is 25 then, and 1600 otherwise. The product is widened before
    // multiplying so that it cannot overflow int. B is shared whole by the blocks.
    const std::ptrdiff_t aOffset = g.transposeA == Transpose::yes ? first : static_cast<std::ptrdiff_t>(first) * g.lda;
    block.a = g.a + aOffset;
    block.c = g.c + static_cast<std::ptrdiff_t>(first) * g.ldc;
    return block;
}

template <class Element> void runChecked(const BasicGemmArguments<Element>& arguments) {
    checkShape(arguments);
    keepBlasSingleThreaded();
    runBlas(arguments);
}

} // namespace

void gemm(const GemmArguments& arguments) { runChecked(arguments); }

void gemm(const DoubleGemmArguments& arguments) { runChecked(arguments); }

void gemm(ComputePool& pool, const GemmArguments& arguments) {
    checkShape(arguments);
    keepBlasSingleThreaded();
    // Blocks of at least 16 rows keep each BLAS call large enough to pay for itself.
    constexpr int minimumRows = 16;
    // With 8 threads, m = 40 gives 2 blocks and m = 1000 gives 8; fewer than 32 rows give one
    // block, which runs on the caller without touching the pool.
    const int blocks = std::clamp(arguments.m / minimumRows, 1, pool.threadCount());
    if (blocks == 1) return runBlas(arguments);
    const int rowsPerBlock = (arguments.m + blocks - 1) / blocks;
    pool.parallelFor(static_cast<std::size_t>(blocks), [&](std::size_t block) {
        const int first = static_cast<int>(block) * rowsPerBlock;
        runBlas(rowBlock(arguments, first, std::min(rowsPerBlock, arguments.m - first)));
    });
}

void gemv(Transpose transposeA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
          float* y) {
    checkGemvShape(m, n, lda);
    keepBlasSingleThreaded();
    if (m == 0 || n == 0) return;
    cblas_sgemv(CblasRowMajor, blasTranspose(transposeA), m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void gemv(Transpose transposeA, int m, int n, double alpha, const double* a, int lda, const double* x, double beta,
          double* y) {
    checkGemvShape(m, n, lda);
    keepBlasSingleThreaded();
    if (m == 0 || n == 0) return;
    cblas_dgemv(CblasRowMajor, blasTranspose(transposeA), m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void stridedCopy(std::size_t count, const float* source, std::ptrdiff_t sourceStride, float* destination,
                 std::ptrdiff_t destinationStride) {
    // The index is signed before it is multiplied, so a negative stride walks backwards from the
    // pointer given.
    for (std::size_t i = 0; i < count; ++i)
        destination[static_cast<std::ptrdiff_t>(i) * destinationStride] =
            source[static_cast<std::ptrdiff_t>(i) * sourceStride];
}

} // namespace platform::accelerate

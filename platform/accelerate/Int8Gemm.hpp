#pragma once

#include <cstdint>
#include <span>

namespace platform::accelerate {

class ComputePool;

// A product of int8 activations with int8 weights, dequantized into float32:
//
//   C[i][j] = (sum over p of A[i][p] * B[j][p]) / (aScales[i] * bScales[j]) + bias[j]
//
// A is m x k (one quantized input vector per row), B is n x k (one weight row per output, the
// layout of a linear layer's weight), both row-major and dense; C is m x n with row stride ldc.
// A's values must lie in [-127, 127] (quantizeRows never gives -128); B may hold any int8. The
// sums are exact 32-bit integer sums, so every kernel and every split gives the same results.
struct Int8GemmArguments {
    int m = 0;
    int n = 0;
    int k = 0;
    const std::int8_t* a = nullptr;
    const float* aScales = nullptr; // m scales, as quantizeRows gives them
    const std::int8_t* b = nullptr;
    const float* bScales = nullptr; // n scales, one per weight row
    const float* bias = nullptr;    // n values added to every row of C; none when null
    float* c = nullptr;
    int ldc = 0;
    bool relu = false; // C = max(C, 0) after the bias
};

// Quantizes each row of the rows x columns matrix `x` on its own: scale = 127 / max|row| (1 for a
// row of zeros), q = the value times the scale rounded to nearest, ties to even. Writes
// rows x columns values to `q` and one scale per row to `scales`. A row whose largest magnitude is
// so small that its scale would overflow quantizes like a row of zeros. Throws std::domain_error
// for a value that is not finite (it has no int8 form) and std::length_error for short buffers.
void quantizeRows(std::span<const float> x, int rows, int columns, std::span<std::int8_t> q, std::span<float> scales);

// The kernel sets of the product. Every one gives the same results to the bit.
enum class Int8Kernel {
    portable,   // plain loops, on any processor
    avx2,       // 256-bit pair products
    avx512Vnni, // 512-bit dot products of four byte pairs per lane
};

// Whether this processor runs `kernel` (the portable one always).
bool int8KernelAvailable(Int8Kernel kernel);
// The fastest kernel this processor runs, found once; the one int8Gemm uses.
Int8Kernel bestInt8Kernel();

// The plain kernel: three loops, for checking the fast one.
void int8GemmPlain(const Int8GemmArguments& arguments);

// The product with `kernel` on the calling thread; std::invalid_argument when this processor
// does not run it.
void int8Gemm(Int8Kernel kernel, const Int8GemmArguments& arguments);

// The fastest kernel, on the calling thread.
void int8Gemm(const Int8GemmArguments& arguments);

// The fast kernel split into blocks of weight rows (columns of C) over the pool's threads, which
// suits the few rows of a decoding step as well as the many of an encoder.
void int8Gemm(ComputePool& pool, const Int8GemmArguments& arguments);

} // namespace platform::accelerate

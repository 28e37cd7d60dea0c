#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::accelerate {

// How a quantized weight matrix stores its elements, one code each, rows packed on their own.
enum class WeightCode : std::uint8_t {
    int8,   // a byte, two's complement
    uint8,  // a byte
    int4,   // a nibble, two's complement; two a byte, the even column in the low bits
    uint4,  // a nibble, as int4
    index4, // a nibble naming one of 16 table entries
    index8, // a byte naming one of 256 table entries
};

// A product of a few float32 rows with a quantized weight matrix, read where it lies:
//
//   C[i][j] = sum over p of A[i][p] * W[j][p]
//   W[j][p] = scales[j][b] * (code[j][p] - offsets[j][b])   (integer codes)
//   W[j][p] = tables[j][b][code[j][p]]                      (index codes)
//
// with b = p / block the block of columns an element lies in. A is m x k (row stride lda), the
// weight n rows of k codes (ldw bytes from one row to the next), C is m x n (row stride ldc).
// Scales and offsets are n x (k / block) values (row stride k / block; offsets may be null for
// none), tables n x (k / block) x 16 or 256 entries. The fast kernels turn each code into a float
// in registers and multiply it into every row of A, so each stored byte is read from memory once
// per call (and asked for ahead of its use), with fp32 accumulation. They suit the rows of a
// decoding step; for many rows a BLAS product over expanded panels is faster.
struct QuantizedGemmArguments {
    int m = 0;
    int n = 0;
    int k = 0;
    const float* a = nullptr;
    int lda = 0;
    WeightCode code = WeightCode::int8;
    const std::uint8_t* w = nullptr;
    std::ptrdiff_t ldw = 0;
    int block = 0;
    const float* scales = nullptr;
    const float* offsets = nullptr;
    const float* tables = nullptr;
    float* c = nullptr;
    int ldc = 0;
};

// The kernel sets of the product. Each gives the dense weights' product within float32 rounding
// (the order of the sums differs from one to another).
enum class QuantizedKernel : std::uint8_t {
    portable, // plain loops, on any processor
    avx2,     // AVX2 and FMA: eight lanes; 16-entry tables by byte shuffles (blocks of a multiple of 64
              // columns; others by permutes), 256-entry ones an entry at a time
    avx512,   // AVX-512: sixteen lanes, every 4-bit code looked up by one permute, 8-bit palettes
              // by byte permutes (with VBMI); blocks it does not take go to the AVX2 loops
};

// Whether this processor runs `kernel` (the portable one always).
bool quantizedKernelAvailable(QuantizedKernel kernel);
// The fastest kernel set this processor runs; the one quantizedGemm uses.
QuantizedKernel bestQuantizedKernel();

// The plain loops, on any processor.
void quantizedGemmPlain(const QuantizedGemmArguments& arguments);

// True when the processor runs a kernel set faster than the plain loops.
bool quantizedGemmIsFast();

// True when the fast kernels take blocks of `block` columns (a multiple of 8) on this processor.
// Otherwise quantizedGemm runs the plain loops.
bool quantizedGemmFastFor(int block);

// The product with `kernel` on the calling thread. Throws std::invalid_argument for inconsistent
// arguments, or when this processor does not run the kernel.
void quantizedGemm(QuantizedKernel kernel, const QuantizedGemmArguments& arguments);

// The fastest kernel for the arguments, on the calling thread. A caller splits a large product
// over threads by ranges of weight rows. Throws std::invalid_argument for inconsistent arguments.
void quantizedGemm(const QuantizedGemmArguments& arguments);

// The weights the product multiplies by: the n rows of W as float32 into `out`, row after row ldo
// floats apart (ldo ≥ k), for products of many rows, which hand panels of weights to a BLAS.
// Reads only the weight half of `arguments` (n, k, code, w, ldw, block and the scales, offsets or
// tables). Throws std::invalid_argument for inconsistent weights, or when this processor does not
// run the kernel.
void expandQuantizedWeights(QuantizedKernel kernel, const QuantizedGemmArguments& arguments, float* out,
                            std::ptrdiff_t ldo);
void expandQuantizedWeights(const QuantizedGemmArguments& arguments, float* out, std::ptrdiff_t ldo);

} // namespace platform::accelerate

/*
 * Validates a quantized product or expansion, picks a kernel set and dispatches to it, keeping
 * scalar loops for whatever the vector kernels don't take. Both product entry points end in the
 * overload that names a kernel; it checks arguments and processor before passing pointers on,
 * because the kernels index without checks of their own. Expansion follows the same path but
 * checks only the weight half. The scalar product and the scalar expansion decode through the same
 * function, so they multiply by and write out the same weights.
 */
#include "platform/accelerate/QuantizedGemm.hpp"

#include "platform/accelerate/ProcessorFeatures.hpp"
#include "platform/accelerate/QuantizedGemmKernels.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::accelerate {

namespace quantizedkernels {

// Copies A into rows packed k apart, permuting each group of from.size() columns: place q of a
// group takes column from[q] of it. The group must divide k, or the last group would run past the
// row; callers ensure this by testing that it divides `block`, which divides k. The copy has its
// own stride, so a caller must set lda to k along with the new pointer.
std::vector<float> reorderedRows(const QuantizedGemmArguments& g, std::span<const int> from) {
    const auto group = static_cast<int>(from.size());
    std::vector<float> reordered(static_cast<std::size_t>(g.m) * static_cast<std::size_t>(g.k));
    for (int i = 0; i < g.m; ++i) {
        const float* row = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
        float* into = reordered.data() + static_cast<std::ptrdiff_t>(i) * g.k;
        for (int p = 0; p < g.k; p += group)
            for (int q = 0; q < group; ++q)
                into[p + q] = row[p + from[static_cast<std::size_t>(q)]];
    }
    return reordered;
}

} // namespace quantizedkernels

namespace {

using quantizedkernels::isNibble;
using quantizedkernels::isPalette;

constexpr int tableEntries(WeightCode code) { return code == WeightCode::index4 ? 16 : 256; }

// The test for block < 1 comes before the remainder, which would otherwise divide by zero.
void checkWeights(const QuantizedGemmArguments& g) {
    if (g.n < 0 || g.k < 0) throw std::invalid_argument("quantized gemm: negative dimension");
    if (g.block < 1 || g.k % g.block != 0) throw std::invalid_argument("quantized gemm: blocks do not divide a row");
    if (isPalette(g.code) ? !g.tables : !g.scales)
        throw std::invalid_argument("quantized gemm: lacks the scales or tables of its codes");
    // Rounded up, so five nibbles need three bytes. An odd k passes only for a single row.
    const std::ptrdiff_t rowBytes = isNibble(g.code) ? (g.k + 1) / 2 : g.k;
    if (g.ldw < rowBytes) throw std::invalid_argument("quantized gemm: a row stride is shorter than its row");
    if (isNibble(g.code) && g.k % 2 != 0 && g.n > 1)
        throw std::invalid_argument("quantized gemm: rows of nibbles must fill whole bytes");
}

// Strides must be at least 1 even when k or n is zero.
void checkArguments(const QuantizedGemmArguments& g) {
    checkWeights(g);
    if (g.m < 0) throw std::invalid_argument("quantized gemm: negative dimension");
    if (g.lda < std::max(1, g.k) || g.ldc < std::max(1, g.n))
        throw std::invalid_argument("quantized gemm: a row stride is shorter than its row");
}

void checkKernel(QuantizedKernel kernel) {
    if (!quantizedKernelAvailable(kernel))
        throw std::invalid_argument("quantized gemm: this processor lacks the kernel's instructions");
}

// Even columns shift by 0 and odd ones by 4: byte 0xA3 gives 3 for column 0 and 10 for column 1,
// which int4 reads as 10 - 16 = -6.
inline int codeAt(WeightCode code, const std::uint8_t* row, int p) {
    switch (code) {
    case WeightCode::int8: return static_cast<std::int8_t>(row[p]);
    case WeightCode::uint8:
    case WeightCode::index8: return row[p];
    case WeightCode::int4: {
        const int nibble = (row[p / 2] >> (p % 2 * 4)) & 15;
        return nibble >= 8 ? nibble - 16 : nibble;
    }
    case WeightCode::uint4:
    case WeightCode::index4: return (row[p / 2] >> (p % 2 * 4)) & 15;
    }
    return 0;
}

float weightAt(const QuantizedGemmArguments& g, int j, int p) {
    const auto* row = g.w + static_cast<std::ptrdiff_t>(j) * g.ldw;
    const int blocks = g.k / g.block;
    // One index serves scales, offsets and tables. With k = 128 and block = 32 a row has 4 blocks,
    // so row 2, column 70 gives 2 * 4 + 2 = 10; a 16-entry table then starts at float 160.
    const auto at = static_cast<std::ptrdiff_t>(j) * blocks + p / g.block;
    const int code = codeAt(g.code, row, p);
    if (isPalette(g.code)) return g.tables[at * tableEntries(g.code) + code];
    return g.scales[at] * (static_cast<float>(code) - (g.offsets ? g.offsets[at] : 0.0f));
}

// Overwrites C instead of adding to it, so k = 0 leaves zeros. Each weight is decoded again for
// every row of A.
void plainProduct(const QuantizedGemmArguments& g) {
    for (int j = 0; j < g.n; ++j) {
        for (int i = 0; i < g.m; ++i) {
            const float* a = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
            float sum = 0;
            for (int p = 0; p < g.k; ++p)
                sum += a[p] * weightAt(g, j, p);
            g.c[static_cast<std::ptrdiff_t>(i) * g.ldc + j] = sum;
        }
    }
}

// Weight rows [first, last) of codes `Code`, a block at a time.
template <WeightCode Code>
void expandRows(const QuantizedGemmArguments& g, int first, int last, float* out, std::ptrdiff_t ldo) {
    const int blocks = g.k / g.block;
    for (int j = first; j < last; ++j) {
        const auto* row = g.w + static_cast<std::ptrdiff_t>(j) * g.ldw;
        // Output rows count from `first`, so weight row `first` lands at the start of `out`.
        float* into = out + static_cast<std::ptrdiff_t>(j - first) * ldo;
        for (int b = 0; b < blocks; ++b) {
            const auto cell = static_cast<std::ptrdiff_t>(j) * blocks + b;
            const int end = (b + 1) * g.block;
            if constexpr (isPalette(Code)) {
                const float* table = g.tables + cell * tableEntries(Code);
                for (int p = b * g.block; p < end; ++p)
                    into[p] = table[codeAt(Code, row, p)];
            } else {
                const float scale = g.scales[cell], offset = g.offsets ? g.offsets[cell] : 0.0f;
                for (int p = b * g.block; p < end; ++p)
                    into[p] = scale * (static_cast<float>(codeAt(Code, row, p)) - offset);
            }
        }
    }
}

} // namespace

// Turns the run-time code into a template argument, fixing the decoding per instantiation instead
// of per element. The AVX2 expansion also comes here for block sizes it doesn't take.
void quantizedkernels::plainExpansion(const QuantizedGemmArguments& g, int first, int last, float* out,
                                      std::ptrdiff_t ldo) {
    switch (g.code) {
    case WeightCode::int8: return expandRows<WeightCode::int8>(g, first, last, out, ldo);
    case WeightCode::uint8: return expandRows<WeightCode::uint8>(g, first, last, out, ldo);
    case WeightCode::int4: return expandRows<WeightCode::int4>(g, first, last, out, ldo);
    case WeightCode::uint4: return expandRows<WeightCode::uint4>(g, first, last, out, ldo);
    case WeightCode::index4: return expandRows<WeightCode::index4>(g, first, last, out, ldo);
    case WeightCode::index8: return expandRows<WeightCode::index8>(g, first, last, out, ldo);
    }
}

namespace {

// The fast kernels take blocks of whole vectors of eight codes.
bool fastBlock(int block) { return block >= 8 && block % 8 == 0; }

} // namespace

// Asks for the features left after the environment limit, so "portable" there turns both vector
// sets down. AVX-512 also requires AVX2 and FMA, since it hands some blocks to the AVX2 loops.
bool quantizedKernelAvailable(QuantizedKernel kernel) {
    const auto& features = ProcessorFeatures::detected();
    switch (kernel) {
    case QuantizedKernel::portable: return true;
    case QuantizedKernel::avx2: return features.avx2 && features.fma;
    case QuantizedKernel::avx512: return features.avx512 && features.avx2 && features.fma;
    }
    return false;
}

QuantizedKernel bestQuantizedKernel() {
    // Fastest first, as the first available one wins.
    for (auto kernel : {QuantizedKernel::avx512, QuantizedKernel::avx2})
        if (quantizedKernelAvailable(kernel)) return kernel;
    return QuantizedKernel::portable;
}

void quantizedGemmPlain(const QuantizedGemmArguments& arguments) {
    quantizedGemm(QuantizedKernel::portable, arguments);
}

bool quantizedGemmIsFast() { return bestQuantizedKernel() != QuantizedKernel::portable; }

bool quantizedGemmFastFor(int block) { return quantizedGemmIsFast() && fastBlock(block); }

void quantizedGemm(QuantizedKernel kernel, const QuantizedGemmArguments& arguments) {
    checkArguments(arguments);
    // Comes before the block test, so an unavailable kernel throws even where the plain loops
    // would have run.
    checkKernel(kernel);
#if defined(__x86_64__)
    // The vector loops load eight codes at a time and would overrun a block of, say, 12 columns;
    // such blocks use the plain loops whichever kernel was named.
    if (fastBlock(arguments.block)) {
        switch (kernel) {
        case QuantizedKernel::avx512:
            return quantizedkernels::avx512Product(arguments, ProcessorFeatures::detected().avx512Vbmi);
        case QuantizedKernel::avx2: return quantizedkernels::avx2Product(arguments);
        case QuantizedKernel::portable: break;
        }
    }
#endif
    plainProduct(arguments);
}

void quantizedGemm(const QuantizedGemmArguments& arguments) { quantizedGemm(bestQuantizedKernel(), arguments); }

void expandQuantizedWeights(QuantizedKernel kernel, const QuantizedGemmArguments& arguments, float* out,
                            std::ptrdiff_t ldo) {
    // A, C and their strides aren't read here, so they may stay unset.
    checkWeights(arguments);
    checkKernel(kernel);
    if (ldo < arguments.k) throw std::invalid_argument("quantized gemm: a row stride is shorter than its row");
#if defined(__x86_64__)
    // No block test is needed: the AVX2 expansion chooses by block size itself and falls back to
    // the plain one.
    switch (kernel) {
    case QuantizedKernel::avx512:
        return quantizedkernels::avx512Expansion(arguments, ProcessorFeatures::detected().avx512Vbmi, out, ldo);
    case QuantizedKernel::avx2: return quantizedkernels::avx2Expansion(arguments, out, ldo);
    case QuantizedKernel::portable: break;
    }
#endif
    quantizedkernels::plainExpansion(arguments, 0, arguments.n, out, ldo);
}

void expandQuantizedWeights(const QuantizedGemmArguments& arguments, float* out, std::ptrdiff_t ldo) {
    expandQuantizedWeights(bestQuantizedKernel(), arguments, out, ldo);
}

} // namespace platform::accelerate

#pragma once

#include "platform/accelerate/QuantizedGemm.hpp"

#include <cstddef>
#include <span>
#include <vector>

// The parts the quantized kernel sets share. Private to the quantized product's sources.
namespace platform::accelerate::quantizedkernels {

constexpr bool isPalette(WeightCode code) { return code == WeightCode::index4 || code == WeightCode::index8; }
constexpr bool isNibble(WeightCode code) {
    return code == WeightCode::int4 || code == WeightCode::uint4 || code == WeightCode::index4;
}

// The rows of A, each group of from.size() columns reordered as a kernel decodes codes: place q
// of a group takes the group's column from[q]. Row stride k; k must be a multiple of the group.
std::vector<float> reorderedRows(const QuantizedGemmArguments& g, std::span<const int> from);

// What a tile of the product reads: rows [row, row + R) of A and weight rows [column, column + J).
template <int R, int J> struct TileRows {
    const float* a[R];
    const std::uint8_t* w[J];

    TileRows(const QuantizedGemmArguments& g, int row, int column) {
        for (int r = 0; r < R; ++r)
            a[r] = g.a + static_cast<std::ptrdiff_t>(row + r) * g.lda;
        for (int j = 0; j < J; ++j)
            w[j] = g.w + static_cast<std::ptrdiff_t>(column + j) * g.ldw;
    }
};

// Bytes ahead of the weights being read that a kernel reading `rows` weight rows at a time asks
// for: the same columns of a later tile, at least 4 KiB on, or none past the last row. The
// processor's own prefetching, which learns one stream at a time, leaves the many short rows of a
// tile waiting for memory.
inline std::ptrdiff_t prefetchAhead(const QuantizedGemmArguments& g, int column, int rows) {
    const std::ptrdiff_t tile = std::ptrdiff_t{rows} * g.ldw;
    if (tile == 0) return 0; // rows of no codes
    const auto ahead = (4096 + tile - 1) / tile * tile;
    return column + rows + ahead / g.ldw <= g.n ? ahead : 0;
}

// Expansion into float32 rows in column order: calls expand(codes of the row, the row's floats,
// cell, first column, end column) for every block of every weight row of g. Always inlined, so
// that `expand` is inlined into the kernel set that calls it.
template <class Expand>
__attribute__((always_inline)) inline void eachBlock(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo,
                                                     Expand expand) {
    const int blocks = g.k / g.block;
    for (int j = 0; j < g.n; ++j)
        for (int b = 0; b < blocks; ++b)
            expand(g.w + static_cast<std::ptrdiff_t>(j) * g.ldw, out + static_cast<std::ptrdiff_t>(j) * ldo,
                   static_cast<std::ptrdiff_t>(j) * blocks + b, b * g.block, (b + 1) * g.block);
}

// Weight rows [first, last) of g as float32, ldo floats apart, one code at a time.
void plainExpansion(const QuantizedGemmArguments& g, int first, int last, float* out, std::ptrdiff_t ldo);

// The AVX-512 expansion (`vbmi`: byte permutes as well); codes or blocks it does not take go to
// avx2Expansion.
void avx512Expansion(const QuantizedGemmArguments& g, bool vbmi, float* out, std::ptrdiff_t ldo);

// The AVX2 and FMA expansion; codes or blocks it does not take are expanded one code at a time.
void avx2Expansion(const QuantizedGemmArguments& g, float* out, std::ptrdiff_t ldo);

// The AVX2 and FMA product.
void avx2Product(const QuantizedGemmArguments& g);

// The AVX-512 product (F, DQ, BW and VL; `vbmi`: byte permutes as well); codes or blocks it does
// not take go to avx2Product.
void avx512Product(const QuantizedGemmArguments& g, bool vbmi);

} // namespace platform::accelerate::quantizedkernels

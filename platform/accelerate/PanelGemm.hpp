#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::accelerate {

// A product of many float32 rows with the half-precision weight matrix of a linear layer, for
// products too large for weightGemm:
//
//   C[i][j] = sum over p of A[i][p] * W[j][p], then + bias[j], then rounded to half if asked
//
// A caller packs a panel of weight rows once (widened from halves into the layout its kernel
// reads, in a buffer of its own) and multiplies it with any block of rows of A, which is read
// where it lies: nothing of A is copied, C is written once (never cleared first) and finished in
// registers. Each element of C is one chain of fused multiply-adds in the order of p, so every
// kernel gives the same bits, whatever the panel, the block of rows or the thread.
//
// All functions are pure and may run concurrently on distinct outputs.
enum class PanelKernel : std::uint8_t {
    portable, // plain loops (std::fma)
    avx2,     // AVX2, FMA and F16C
    avx512,   // AVX-512 F, DQ, BW and VL, with AVX2, FMA and F16C
};

// Whether this processor runs `kernel` (the portable one always).
bool panelKernelAvailable(PanelKernel kernel);
// The fastest kernel this processor runs.
PanelKernel bestPanelKernel();
// True when a kernel faster than the plain loops runs here; otherwise callers with a faster way
// of their own (a BLAS) should take it.
bool panelGemmIsFast();

// A packed panel of `rows` weight rows of depth `depth`.
struct PanelShape {
    int rows = 0;
    int depth = 0;
};

// Weight rows a tile of `kernel` takes at a time: panels of a multiple of it waste no work.
int panelTileWidth(PanelKernel kernel);

// Floats a packed panel of this shape takes for `kernel`.
std::size_t packedPanelFloats(PanelKernel kernel, PanelShape shape);

// Packs weight rows [0, shape.rows) of `w` (halves, row stride ldw >= depth) into `panel`
// (packedPanelFloats floats). Throws std::invalid_argument for inconsistent arguments, or when
// this processor does not run the kernel.
void packHalfPanel(PanelKernel kernel, const std::uint16_t* w, int ldw, PanelShape shape, float* panel);

// The same from float32 weights: rows [0, shape.rows) of `w` (row stride ldw >= depth), or
// (`packFloatColumns`) the columns of `b`, a depth x shape.rows matrix of row stride ldb >= rows,
// as a product by b (rather than by its transpose) takes them.
void packFloatPanel(PanelKernel kernel, const float* w, int ldw, PanelShape shape, float* panel);
void packFloatColumns(PanelKernel kernel, const float* b, int ldb, PanelShape shape, float* panel);

// One block of rows against a packed panel: C is m x shape.rows (row stride ldc), A is
// m x shape.depth (row stride lda); bias has shape.rows values or is null.
struct PanelProduct {
    int m = 0;
    const float* a = nullptr;
    int lda = 0;
    const float* panel = nullptr;
    PanelShape shape;
    float* c = nullptr;
    int ldc = 0;
    const float* bias = nullptr;
    bool toHalf = false;
};

// Runs the product on the calling thread with the kernel that packed the panel. Throws
// std::invalid_argument for inconsistent arguments, or when this processor does not run the
// kernel.
void multiplyPanel(PanelKernel kernel, const PanelProduct& product);

} // namespace platform::accelerate

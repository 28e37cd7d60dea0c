/*
 * Checks arguments and chooses the code that runs the packed-panel product: the vector kernels on
 * x86-64, or the plain loops kept here. A caller sizes a buffer with packedPanelFloats, fills it
 * with one of the pack functions and passes it to multiplyPanel. All three calls must name the
 * same kernel, because the block width laid down in the panel depends on it and the panel does not
 * record it.
 */
#include "platform/accelerate/PanelGemm.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/PanelGemmKernels.hpp"
#include "platform/accelerate/ProcessorFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace platform::accelerate {
namespace {

void checkKernel(PanelKernel kernel) {
    if (!panelKernelAvailable(kernel))
        throw std::invalid_argument("panel gemm: this processor lacks the kernel's instructions");
}

void checkShape(PanelShape shape) {
    if (shape.rows < 0 || shape.depth < 0) throw std::invalid_argument("panel gemm: negative dimension");
}

// Rounds up, so a partial last block takes the space of a full one: 33 rows at width 16 give (33 +
// 15) / 16 = 3 blocks.
std::size_t blocksOf(PanelKernel kernel, int rows) {
    const auto width = panelkernels::blockWidth(kernel);
    return static_cast<std::size_t>((rows + width - 1) / width);
}

// Fills the panel with weight(j, p) = W[j][p], zeros past the panel's rows.
template <class Weight> void plainPack(PanelShape shape, int width, float* panel, Weight weight) {
    for (int j0 = 0; j0 < shape.rows; j0 += width) {
        float* block = panel + static_cast<std::ptrdiff_t>(j0) * shape.depth;
        for (int p = 0; p < shape.depth; ++p) {
            // Runs over the full width even in a partial last block, because the vector kernels
            // load whole blocks.
            for (int j = 0; j < width; ++j)
                block[static_cast<std::ptrdiff_t>(p) * width + j] = j0 + j < shape.rows ? weight(j0 + j, p) : 0.0f;
        }
    }
}

void checkPack(PanelKernel kernel, PanelShape shape, int stride, int row) {
    checkShape(shape);
    checkKernel(kernel);
    if (stride < row) throw std::invalid_argument("panel gemm: a row stride is shorter than its row");
}

void plainMultiply(const PanelProduct& g, int width) {
    const auto depth = g.shape.depth;
    for (int i = 0; i < g.m; ++i) {
        const float* a = g.a + static_cast<std::ptrdiff_t>(i) * g.lda;
        float* c = g.c + static_cast<std::ptrdiff_t>(i) * g.ldc;
        for (int j = 0; j < g.shape.rows; ++j) {
            // Weight row j is lane j % width of block j / width. With width 16 and depth 100, row
            // 20 starts at 1 * 16 * 100 + 4 = 1604, and its next depth lies 16 floats on.
            const float* b = g.panel + static_cast<std::ptrdiff_t>(j / width) * width * depth + j % width;
            float sum = 0;
            // One rounding per step, in the order of p, as in each lane of the vector kernels; a
            // separate multiply and add would round twice and could change the bits.
            for (int p = 0; p < depth; ++p)
                sum = std::fma(a[p], b[static_cast<std::ptrdiff_t>(p) * width], sum);
            if (g.bias) sum += g.bias[j];
            // Rounded only after the bias is in, then widened again because C holds floats.
            c[j] = g.toHalf ? halfToFloat(floatToHalf(sum)) : sum;
        }
    }
}

} // namespace

bool panelKernelAvailable(PanelKernel kernel) {
    const auto& features = ProcessorFeatures::detected();
    switch (kernel) {
    case PanelKernel::portable: return true;
    case PanelKernel::avx2: return features.avx2 && features.fma && features.f16c;
    // AVX2 and F16C are needed here too, since this kernel's panels are packed by the AVX2 code.
    case PanelKernel::avx512: return features.avx512 && features.avx2 && features.fma && features.f16c;
    }
    return false;
}

PanelKernel bestPanelKernel() {
    // Widest first: a processor that passes the avx512 test passes the avx2 one as well.
    for (const auto kernel : {PanelKernel::avx512, PanelKernel::avx2})
        if (panelKernelAvailable(kernel)) return kernel;
    return PanelKernel::portable;
}

bool panelGemmIsFast() { return bestPanelKernel() != PanelKernel::portable; }

int panelTileWidth(PanelKernel kernel) { return panelkernels::blockWidth(kernel); }

std::size_t packedPanelFloats(PanelKernel kernel, PanelShape shape) {
    checkShape(shape);
    // Widened before multiplying, so that a large panel does not overflow int.
    return blocksOf(kernel, shape.rows) * static_cast<std::size_t>(panelkernels::blockWidth(kernel)) *
           static_cast<std::size_t>(shape.depth);
}

void packHalfPanel(PanelKernel kernel, const std::uint16_t* w, int ldw, PanelShape shape, float* panel) {
    checkPack(kernel, shape, ldw, shape.depth);
    const auto width = panelkernels::blockWidth(kernel);
#if defined(__x86_64__)
    if (kernel != PanelKernel::portable) return panelkernels::packHalvesAvx2(w, ldw, shape, width, panel);
#endif
    plainPack(shape, width, panel,
              [&](int j, int p) { return halfToFloat(w[static_cast<std::ptrdiff_t>(j) * ldw + p]); });
}

void packFloatPanel(PanelKernel kernel, const float* w, int ldw, PanelShape shape, float* panel) {
    checkPack(kernel, shape, ldw, shape.depth);
#if defined(__x86_64__)
    if (kernel != PanelKernel::portable)
        return panelkernels::packFloatsAvx2(w, ldw, shape, panelkernels::blockWidth(kernel), panel);
#endif
    plainPack(shape, panelkernels::blockWidth(kernel), panel,
              [&](int j, int p) { return w[static_cast<std::ptrdiff_t>(j) * ldw + p]; });
}

void packFloatColumns(PanelKernel kernel, const float* b, int ldb, PanelShape shape, float* panel) {
    checkPack(kernel, shape, ldb, shape.rows);
    // Plain loops for every kernel; the layout is the same, so the vector kernels read the result
    // as they do any other panel.
    plainPack(shape, panelkernels::blockWidth(kernel), panel,
              [&](int j, int p) { return b[static_cast<std::ptrdiff_t>(p) * ldb + j]; });
}

void multiplyPanel(PanelKernel kernel, const PanelProduct& product) {
    checkShape(product.shape);
    checkKernel(kernel);
    if (product.m < 0) throw std::invalid_argument("panel gemm: negative dimension");
    if (product.lda < product.shape.depth || product.ldc < product.shape.rows)
        throw std::invalid_argument("panel gemm: a row stride is shorter than its row");
    // A depth of zero is not returned early: the sums are then empty, and C still receives the
    // bias or zeros.
    if (product.m == 0 || product.shape.rows == 0) return;
#if defined(__x86_64__)
    if (kernel == PanelKernel::avx512) return panelkernels::multiplyAvx512(product);
    if (kernel == PanelKernel::avx2) return panelkernels::multiplyAvx2(product);
#endif
    plainMultiply(product, panelkernels::blockWidth(kernel));
}

} // namespace platform::accelerate

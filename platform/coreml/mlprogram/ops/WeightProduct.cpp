#include "platform/coreml/mlprogram/ops/WeightProduct.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/accelerate/PanelGemm.hpp"
#include "platform/accelerate/QuantizedGemm.hpp"
#include "platform/accelerate/WeightGemm.hpp"
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/PanelParts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::coreml::mlprogram::ops {
namespace {

constexpr std::int64_t rowsPerBlock = PanelParts::rowsPerBlock;
// Weight rows widened at a time: a panel of about a megabyte of floats, 64 to 1024 rows, so that
// short rows (narrow layers) do not make the BLAS repack x for every few outputs.
constexpr std::int64_t panelFloats = 1 << 18;
constexpr std::int64_t fewestPanelRows = 64, mostPanelRows = 1024;
// Up to these many rows, a kernel that reads each weight once beats BLAS calls, which copy
// every block of weights (and halves widened before that) into their own layout first.
constexpr std::int64_t fusedHalfRows = 16;
constexpr std::int64_t fusedFloatRows = 4;
constexpr std::int64_t fusedWeightsPerPart = 1 << 14; // at the least
// Up to these many rows, a compressed weight is multiplied as stored (each code made a weight in
// registers) rather than expanded panel by panel for BLAS.
constexpr std::int64_t fusedCompressedRows = 16;
// Floats of block parameters (scales and offsets, or tables) a part resolves at a time.
constexpr std::int64_t tileParameterFloats = 1 << 15;

// Weight rows (or output channels) of a panel of weights `inputs` deep.
std::int64_t widestPanel(std::int64_t inputs) {
    return std::clamp<std::int64_t>(panelFloats / std::max<std::int64_t>(inputs, 1), fewestPanelRows, mostPanelRows);
}

void product(const float* x, std::int64_t rows, std::int64_t inputs, const float* weight, std::int64_t outputs,
             float* out, std::int64_t ldOut) {
    accelerate::GemmArguments g;
    g.transposeB = accelerate::Transpose::yes;
    g.m = static_cast<int>(rows);
    g.n = static_cast<int>(outputs);
    g.k = static_cast<int>(inputs);
    g.a = x;
    g.lda = static_cast<int>(std::max<std::int64_t>(inputs, 1));
    g.b = weight;
    g.ldb = static_cast<int>(std::max<std::int64_t>(inputs, 1));
    g.c = out;
    g.ldc = static_cast<int>(std::max<std::int64_t>(ldOut, 1));
    accelerate::gemm(g);
}

// Applies the activation that follows a product to the columns [first, first + count) of `rows`
// rows of out, already biased and rounded.
void activateBlock(const ProductFinish& finish, float* out, std::int64_t rows, std::int64_t ldOut, std::int64_t first,
                   std::int64_t count) {
    if (!finish.then) return;
    const auto length = static_cast<std::size_t>(count);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = out + r * ldOut + first;
        finish.then->map(row, length, finish.then->alpha, row);
        if (finish.toHalf) accelerate::roundToHalf({row, length});
    }
}

// Finishes the columns [first, first + count) of `rows` rows of out.
void finishBlock(const ProductFinish& finish, float* out, std::int64_t rows, std::int64_t ldOut, std::int64_t first,
                 std::int64_t count) {
    if (!finish.bias && !finish.toHalf && !finish.then) return;
    const auto length = static_cast<std::size_t>(count);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = out + r * ldOut + first;
        if (finish.bias) {
            for (std::int64_t j = 0; j < count; ++j)
                row[j] += finish.bias[first + j];
        }
        if (finish.toHalf) accelerate::roundToHalf({row, length});
    }
    activateBlock(finish, out, rows, ldOut, first, count);
}

// The grid of parts for a panel kernel: nothing of x is copied, and widening a weight into the
// kernel's layout costs about as much as 16 of its multiply-adds.
PanelParts::Kernel packedKernel(accelerate::PanelKernel kernel) {
    PanelParts::Kernel costs;
    costs.rowCopy = 0;
    costs.panelCopy = 16;
    costs.panelStep = accelerate::panelTileWidth(kernel);
    return costs;
}

bool takesFusedKernel(std::int64_t rows, bool halves) {
    return rows <= (halves ? fusedHalfRows : fusedFloatRows) && accelerate::weightGemmIsFast();
}

// Parts of a multiple of eight weight rows each, against all rows of x.
void fusedProduct(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs, const MilTensor& weight,
                  std::int64_t weightOffset, std::int64_t outputs, float* out, std::int64_t ldOut,
                  const ProductFinish& finish) {
    const auto roundUp = [](std::int64_t value) { return (value + 7) / 8 * 8; };
    const bool halves = weight.storage() == MilTensor::Storage::float16;
    const auto narrowest = roundUp(std::max<std::int64_t>(1, fusedWeightsPerPart / std::max<std::int64_t>(inputs, 1)));
    const auto parts = std::clamp<std::int64_t>(outputs / narrowest, 1, std::int64_t{context.pool().threadCount()} * 4);
    const auto width = roundUp((outputs + parts - 1) / parts);
    context.pool().parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part) {
        const auto at = static_cast<std::int64_t>(part) * width;
        if (at >= outputs) return;
        const auto count = std::min(width, outputs - at);
        const auto first = weightOffset + at * inputs;
        accelerate::weightGemm({static_cast<int>(rows), static_cast<int>(count), static_cast<int>(inputs), x,
                                static_cast<int>(std::max<std::int64_t>(inputs, 1)),
                                halves ? nullptr : weight.floats() + first, halves ? weight.halves() + first : nullptr,
                                static_cast<int>(std::max<std::int64_t>(inputs, 1)), out + at,
                                static_cast<int>(std::max<std::int64_t>(ldOut, 1))});
        finishBlock(finish, out, rows, ldOut, at, count);
    });
}

// The stored rows of a compressed weight the fused kernel can read for this product, if any.
std::optional<CompressedWeight::StoredRows> fusedRowsOf(const MilTensor& weight, std::int64_t rows, std::int64_t inputs,
                                                        std::int64_t weightOffset) {
    if (weight.storage() != MilTensor::Storage::compressed || rows > fusedCompressedRows) return std::nullopt;
    const auto& compressed = weight.compressedWeight();
    const auto stored = compressed.storedRows();
    if (!stored || compressed.shape().empty() || compressed.shape().back() != inputs || weightOffset % inputs != 0 ||
        !accelerate::quantizedGemmFastFor(static_cast<int>(stored->block)))
        return std::nullopt;
    return stored;
}

// Parts of weight rows each, against all rows of x; a part resolves the scales and offsets (or
// tables) of a few of its weight rows at a time into its thread's buffer and hands them, with
// the codes where they lie, to the quantized kernel.
void fusedCompressedProduct(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs,
                            const CompressedWeight& weight, const CompressedWeight::StoredRows& stored,
                            std::int64_t firstRow, std::int64_t outputs, float* out, std::int64_t ldOut,
                            const ProductFinish& finish) {
    auto& pool = context.pool();
    const auto tileRows =
        std::clamp<std::int64_t>(tileParameterFloats / std::max<std::int64_t>(weight.parameterFloats(1), 1), 1,
                                 std::max<std::int64_t>(outputs, 1));
    const Scratch::Scope scope(context.scratch());
    const auto bufferSize = weight.parameterFloats(tileRows);
    float* buffers = context.scratch().allocate<float>(static_cast<std::size_t>(pool.threadCount() * bufferSize));
    const auto narrowest = std::max<std::int64_t>(1, fusedWeightsPerPart / std::max<std::int64_t>(inputs, 1));
    const auto parts = std::clamp<std::int64_t>(outputs / narrowest, 1, std::int64_t{pool.threadCount()} * 4);
    const auto width = (outputs + parts - 1) / parts;
    pool.parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part, int thread) {
        float* parameters = buffers + thread * bufferSize;
        const auto end = std::min(outputs, static_cast<std::int64_t>(part + 1) * width);
        for (auto at = static_cast<std::int64_t>(part) * width; at < end; at += tileRows) {
            const auto count = std::min(tileRows, end - at);
            auto g = weight.storedProduct(stored, firstRow + at, count, parameters);
            g.m = static_cast<int>(rows);
            g.a = x;
            g.lda = static_cast<int>(std::max<std::int64_t>(inputs, 1));
            g.c = out + at;
            g.ldc = static_cast<int>(std::max<std::int64_t>(ldOut, 1));
            accelerate::quantizedGemm(g);
            finishBlock(finish, out, rows, ldOut, at, count);
        }
    });
}

// Widens the weight rows [row, row + shape.rows) into the panel kernel's layout; a compressed
// weight's rows are expanded into `expanded` (shape.rows x depth floats) first.
void packWeightPanel(accelerate::PanelKernel kernel, const MilTensor& weight, std::int64_t weightOffset,
                     std::int64_t row, accelerate::PanelShape shape, float* panel, float* expanded) {
    const std::int64_t depth = shape.depth;
    if (weight.storage() == MilTensor::Storage::float16)
        return accelerate::packHalfPanel(kernel, weight.halves() + weightOffset + row * depth, shape.depth, shape,
                                         panel);
    const float* rows =
        floatRows(weight, weightOffset / std::max<std::int64_t>(depth, 1) + row, shape.rows, depth, expanded);
    accelerate::packFloatPanel(kernel, rows, shape.depth, shape, panel);
}

// Each thread's buffer for the parts of a panel product: a panel in the kernel's layout, `extra`
// floats after it, and which panel it holds.
class ThreadPanels {
public:
    ThreadPanels(Scratch& scratch, accelerate::PanelKernel kernel, const PanelParts& parts, int depth,
                 std::int64_t extra)
        : panelSize_(static_cast<std::int64_t>(
              accelerate::packedPanelFloats(kernel, {static_cast<int>(parts.panel()), depth}))),
          size_(panelSize_ + extra), packed_(static_cast<std::size_t>(parts.threads()), -1),
          buffers_(scratch.allocate<float>(static_cast<std::size_t>(parts.threads() * size_))) {}

    float* panel(int thread) const { return buffers_ + thread * size_; }
    float* extra(int thread) const { return panel(thread) + panelSize_; }
    // True when the thread's panel is not the one from `first`, which it is to hold from now on.
    bool repack(int thread, std::int64_t first) {
        return std::exchange(packed_[static_cast<std::size_t>(thread)], first) != first;
    }

private:
    std::int64_t panelSize_;
    std::int64_t size_;
    std::vector<std::int64_t> packed_; // the first output of each thread's panel (-1: none yet)
    float* buffers_;
};

// Many rows by float, half-precision or compressed weights: parts of one panel of weight rows
// each, against all rows or a block of rows of x, read where they lie. A part packs (widens,
// expands) its panel into its thread's buffer in the kernel's layout (unless the thread's last
// part packed the same panel), and the kernel writes each block of out biased and rounded.
void panelProduct(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs, const MilTensor& weight,
                  std::int64_t weightOffset, std::int64_t outputs, float* out, std::int64_t ldOut,
                  const ProductFinish& finish) {
    const auto kernel = accelerate::bestPanelKernel();
    auto& pool = context.pool();
    const PanelParts parts(rows, outputs, widestPanel(inputs), pool.threadCount(), packedKernel(kernel));
    const Scratch::Scope scope(context.scratch());
    const auto depth = static_cast<int>(inputs);
    ThreadPanels panels(context.scratch(), kernel, parts, depth,
                        weight.storage() == MilTensor::Storage::compressed ? parts.panel() * inputs : 0);
    parts.run(pool, [&](std::int64_t at, std::int64_t width, std::int64_t first, std::int64_t count, int thread) {
        const accelerate::PanelShape shape{static_cast<int>(width), depth};
        if (panels.repack(thread, at))
            packWeightPanel(kernel, weight, weightOffset, at, shape, panels.panel(thread), panels.extra(thread));
        accelerate::PanelProduct product;
        product.m = static_cast<int>(count);
        product.a = x + first * inputs;
        product.lda = depth;
        product.panel = panels.panel(thread);
        product.shape = shape;
        product.c = out + first * ldOut + at;
        product.ldc = static_cast<int>(ldOut);
        product.bias = finish.bias ? finish.bias + at : nullptr;
        product.toHalf = finish.toHalf;
        accelerate::multiplyPanel(kernel, product);
        activateBlock(finish, out + first * ldOut, count, ldOut, at, width);
    });
}

// W · b by the panel kernel, W rows [first, first + outputs) of an [*, inputs] matrix: parts of a
// block of columns of b, packed into the kernel's layout (unless the thread's last part packed the
// same block), against a block of weight rows, read in place (float32) or widened (expanded) into
// the thread's buffer, which costs about as much as 4 multiply-adds a weight.
void panelWeightBy(RunContext& context, const MilTensor& weight, std::int64_t first, std::int64_t outputs,
                   std::int64_t inputs, const float* b, std::int64_t columns, float* out) {
    const auto kernel = accelerate::bestPanelKernel();
    auto& pool = context.pool();
    const bool floats = weight.storage() == MilTensor::Storage::float32;
    auto costs = packedKernel(kernel);
    costs.rowCopy = floats ? 0 : 4;
    const PanelParts parts(outputs, columns, widestPanel(inputs), pool.threadCount(), costs);
    const Scratch::Scope scope(context.scratch());
    const auto depth = static_cast<int>(inputs);
    ThreadPanels panels(context.scratch(), kernel, parts, depth, floats ? 0 : parts.rowBlock() * inputs);
    parts.run(pool, [&](std::int64_t at, std::int64_t width, std::int64_t firstRow, std::int64_t count, int thread) {
        const accelerate::PanelShape shape{static_cast<int>(width), depth};
        if (panels.repack(thread, at))
            accelerate::packFloatColumns(kernel, b + at, static_cast<int>(columns), shape, panels.panel(thread));
        accelerate::PanelProduct product;
        product.m = static_cast<int>(count);
        product.a = floatRows(weight, first + firstRow, count, inputs, panels.extra(thread));
        product.lda = depth;
        product.panel = panels.panel(thread);
        product.shape = shape;
        product.c = out + firstRow * columns + at;
        product.ldc = static_cast<int>(columns);
        accelerate::multiplyPanel(kernel, product);
    });
}

} // namespace

void multiplyByWeightRows(RunContext& context, const float* x, std::int64_t rows, std::int64_t inputs,
                          const MilTensor& weight, std::int64_t weightOffset, std::int64_t outputs, float* out,
                          std::int64_t ldOut, const ProductFinish& finish) {
    if (rows == 0 || outputs == 0) return;
    auto& pool = context.pool();
    const bool halves = weight.storage() == MilTensor::Storage::float16;
    const bool floats = weight.storage() == MilTensor::Storage::float32;
    const std::int64_t threads = pool.threadCount();
    if (const auto stored = fusedRowsOf(weight, rows, inputs, weightOffset)) {
        return fusedCompressedProduct(context, x, rows, inputs, weight.compressedWeight(), *stored,
                                      weightOffset / inputs, outputs, out, ldOut, finish);
    }
    if ((floats || halves) && takesFusedKernel(rows, halves))
        return fusedProduct(context, x, rows, inputs, weight, weightOffset, outputs, out, ldOut, finish);
    if ((halves || floats || weight.storage() == MilTensor::Storage::compressed) && accelerate::panelGemmIsFast())
        return panelProduct(context, x, rows, inputs, weight, weightOffset, outputs, out, ldOut, finish);
    if (floats && rows >= rowsPerBlock * threads) {
        // Many rows without the panel kernel: blocks of rows, each against the whole weight.
        const auto blocks = std::min<std::int64_t>(threads, rows / rowsPerBlock);
        const auto step = (rows + blocks - 1) / blocks;
        const float* w = weight.floats() + weightOffset;
        pool.parallelFor(static_cast<std::size_t>(blocks), [&](std::size_t block) {
            const auto first = static_cast<std::int64_t>(block) * step;
            const auto count = std::min(step, rows - first);
            product(x + first * inputs, count, inputs, w, outputs, out + first * ldOut, ldOut);
            finishBlock(finish, out + first * ldOut, count, ldOut, 0, outputs);
        });
        return;
    }
    // Few rows, or a half-precision or compressed weight: parts of one panel of weight rows (output
    // columns) each, against all rows or a block of rows. A part widens or expands its weight rows
    // into its thread's own buffer.
    const Scratch::Scope scope(context.scratch());
    const PanelParts parts(rows, outputs, widestPanel(inputs), threads);
    const auto bufferSize = parts.panel() * inputs;
    float* buffers =
        floats ? nullptr : context.scratch().allocate<float>(static_cast<std::size_t>(threads * bufferSize));
    const auto firstWeightRow = weightOffset / std::max<std::int64_t>(inputs, 1);
    parts.run(pool, [&](std::int64_t at, std::int64_t width, std::int64_t first, std::int64_t count, int thread) {
        float* buffer = buffers ? buffers + thread * bufferSize : nullptr;
        const float* w = floatRows(weight, firstWeightRow + at, width, inputs, buffer);
        product(x + first * inputs, count, inputs, w, width, out + first * ldOut + at, ldOut);
        finishBlock(finish, out + first * ldOut, count, ldOut, at, width);
    });
}

void multiplyWeightBy(RunContext& context, const MilTensor& weight, bool transposed, std::int64_t first,
                      std::int64_t outputs, std::int64_t inputs, const float* b, std::int64_t columns, float* out) {
    if (outputs == 0 || columns == 0) return;
    if (!transposed && accelerate::panelGemmIsFast())
        return panelWeightBy(context, weight, first, outputs, inputs, b, columns, out);
    accelerate::GemmArguments g;
    g.transposeA = transposed ? accelerate::Transpose::yes : accelerate::Transpose::no;
    g.k = static_cast<int>(inputs);
    g.b = b;
    g.ldb = static_cast<int>(columns);
    g.ldc = static_cast<int>(columns);
    auto& pool = context.pool();
    if (weight.storage() == MilTensor::Storage::float32) {
        g.m = static_cast<int>(outputs);
        g.n = static_cast<int>(columns);
        g.a = weight.floats() + first * (transposed ? outputs : inputs);
        g.lda = static_cast<int>(std::max<std::int64_t>(transposed ? outputs : inputs, 1));
        g.c = out;
        return accelerate::gemm(pool, g);
    }
    const std::int64_t threads = pool.threadCount();
    const PanelParts parts(columns, outputs, widestPanel(inputs), threads);
    const Scratch::Scope scope(context.scratch());
    const auto bufferSize = parts.panel() * inputs;
    float* buffers = context.scratch().allocate<float>(static_cast<std::size_t>(threads * bufferSize));
    parts.run(pool, [&](std::int64_t at, std::int64_t width, std::int64_t firstColumn, std::int64_t count, int thread) {
        float* buffer = buffers + thread * bufferSize;
        auto part = g;
        if (transposed) {
            const auto block = floatColumns(weight, first, inputs, outputs, at, width, buffer);
            part.a = block.data;
            part.lda = static_cast<int>(std::max<std::int64_t>(block.stride, 1));
        } else {
            part.a = floatRows(weight, first + at, width, inputs, buffer);
            part.lda = static_cast<int>(std::max<std::int64_t>(inputs, 1));
        }
        part.m = static_cast<int>(width);
        part.n = static_cast<int>(count);
        part.b = b + firstColumn;
        part.c = out + at * columns + firstColumn;
        accelerate::gemm(part);
    });
}

} // namespace platform::coreml::mlprogram::ops

/*
 * Computes the matrix products, norms, activations and attention of the forward pass. A product
 * takes one of two paths by its number of input rows: row kernels on the stored weights, or tiles
 * expanded to float32 for BLAS. Pooled functions cut their output into disjoint ranges, so the
 * parts need no locking and may finish in any order. Scratch memory belongs to a single part, and
 * nothing is kept between calls.
 */
#include "platform/whisper/WhisperMath.hpp"

#include "platform/accelerate/Gemm.hpp"
#include "platform/whisper/RowKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace platform::whisper::math {
namespace {

using accelerate::GemmArguments;
using accelerate::Transpose;

// Up to this many rows of x go through the row kernels; more through expanded tiles and BLAS.
constexpr int rowKernelRows = 4;
// Weight rows expanded to float32 and multiplied at once: 64 rows of 512 values are 128 KiB.
constexpr int tileRows = 64;
// The row kernels' share of one part: enough bytes to pay for handing the part to a thread.
constexpr std::size_t partBytes = 16 * 1024;
// Parts per thread of the row kernels, so that a late or busy thread holds up little.
constexpr int partsPerThread = 4;
// Results of the row kernels pass through the stack in pieces of this many outputs.
constexpr int pieceOutputs = 64;

// Splits [0, count) into `parts` nearly equal ranges.
std::pair<int, int> range(int count, std::size_t parts, std::size_t part) {
    // The end of one part is computed like the start of the next, so the ranges meet without gaps:
    // 10 items in 4 parts give [0, 2), [2, 5), [5, 7) and [7, 10). The products are 64-bit because
    // count * part could overflow an int.
    const auto first =
        static_cast<int>(static_cast<long long>(count) * static_cast<long long>(part) / static_cast<long long>(parts));
    const auto last = static_cast<int>(static_cast<long long>(count) * static_cast<long long>(part + 1) /
                                       static_cast<long long>(parts));
    return {first, last};
}

void multiplyRows(ComputePool& pool, const WeightMatrix& w, const float* x, int rows, float* y, bool accumulate) {
    const auto& kernels = RowKernels::best();
    const int outputs = w.rows(), inputs = w.columns();
    const auto mostParts = static_cast<std::size_t>(std::min(partsPerThread * pool.threadCount(), outputs));
    // One part per 16 KiB of weights, within limits: 4 MiB would make 256 parts, but 8 threads cap
    // it at 32. The cap is also at most the number of outputs, so no part is empty. The clamp
    // needs at least one output, which multiply ensures by returning early.
    const std::size_t parts = std::clamp<std::size_t>(w.sizeBytes() / partBytes, 1, mostParts);
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [first, last] = range(outputs, parts, part);
        float piece[pieceOutputs];
        for (int start = first; start < last; start += pieceOutputs) {
            const int count = std::min(pieceOutputs, last - start);
            // All rows of x are run against one piece of weight rows before the next piece, so the
            // weights just read can be reused from cache.
            for (int r = 0; r < rows; ++r) {
                kernels.dot(w.type(), w.row(start), w.rowBytes(), count, inputs,
                            x + static_cast<std::size_t>(r) * inputs, piece);
                float* out = y + static_cast<std::size_t>(r) * outputs + start;
                for (int o = 0; o < count; ++o)
                    out[o] = accumulate ? out[o] + piece[o] : piece[o];
            }
        }
    });
}

void multiplyTiles(ComputePool& pool, const WeightMatrix& w, const float* x, int rows, float* y, bool accumulate) {
    const int outputs = w.rows(), inputs = w.columns();
    // Rounded up: 130 outputs make three tiles, the last with 2 rows.
    const auto tiles = static_cast<std::size_t>((outputs + tileRows - 1) / tileRows);
    pool.parallelFor(tiles, [&](std::size_t tile) {
        const int first = static_cast<int>(tile) * tileRows;
        const int count = std::min(tileRows, outputs - first);
        std::vector<float> expanded(static_cast<std::size_t>(count) * inputs);
        w.expandRows(first, count, expanded.data());
        GemmArguments g;
        g.transposeB = Transpose::yes;
        g.m = rows;
        g.n = count;
        g.k = inputs;
        g.a = x;
        g.lda = inputs;
        g.b = expanded.data();
        g.ldb = inputs;
        // With beta 0 the old contents of y are replaced; with 1 the product is added to them.
        g.beta = accumulate ? 1.0f : 0.0f;
        // A tile fills columns first to first + count - 1 of every row of y. Stepping by the full
        // output width keeps the tiles from overlapping.
        g.c = y + first;
        g.ldc = outputs;
        accelerate::gemm(g);
    });
}

} // namespace

void multiply(ComputePool& pool, const WeightMatrix& w, const float* x, int rows, float* y, bool accumulate) {
    if (rows <= 0 || w.rows() == 0) return;
    if (rows <= rowKernelRows) {
        multiplyRows(pool, w, x, rows, y, accumulate);
    } else {
        multiplyTiles(pool, w, x, rows, y, accumulate);
    }
}

void linear(ComputePool& pool, const WhisperLinear& layer, const float* x, int rows, float* y, bool accumulate) {
    multiply(pool, layer.weight, x, rows, y, accumulate);
    // Layers loaded without a bias, such as the attention keys, end here. Otherwise the bias is
    // added once per row, after the product, whether or not y was accumulated into.
    if (layer.bias.empty()) return;
    const int outputs = layer.outputs();
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<std::size_t>(r) * outputs;
        for (int o = 0; o < outputs; ++o)
            row[o] += layer.bias[static_cast<std::size_t>(o)];
    }
}

namespace {

// The sum of f(values[i]) in double, over independent partial sums that the compiler can keep in
// vector registers: a norm runs on one thread between the stages of a token.
template <typename F> double sumOf(const float* values, int count, F f) {
    constexpr int lanes = 8;
    double partial[lanes] = {};
    int i = 0;
    // Full groups of eight go to the partial sums and the rest to the total: 20 values make two
    // rounds and leave four. The grouping depends on count alone, so the rounding is the same on
    // any thread.
    for (; i + lanes <= count; i += lanes) {
        for (int lane = 0; lane < lanes; ++lane)
            partial[lane] += f(static_cast<double>(values[i + lane]));
    }
    double sum = 0.0;
    for (; i < count; ++i)
        sum += f(static_cast<double>(values[i]));
    for (const double p : partial)
        sum += p;
    return sum;
}

} // namespace

void layerNorm(const WhisperNorm& norm, const float* x, int rows, int width, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* in = x + static_cast<std::size_t>(r) * width;
        float* out = y + static_cast<std::size_t>(r) * width;
        const double mean = sumOf(in, width, [](double v) { return v; }) / width;
        const double squares = sumOf(in, width, [mean](double v) { return (v - mean) * (v - mean); });
        // The epsilon keeps the root above zero: a constant row has squares 0 and a scale of about
        // 316, but its deviations are 0 too, so the output is just the bias.
        const auto scale = static_cast<float>(1.0 / std::sqrt(squares / width + 1e-5));
        const float* weight = norm.weight.data();
        const float* bias = norm.bias.data();
        for (int i = 0; i < width; ++i)
            out[i] = static_cast<float>(in[i] - mean) * scale * weight[i] + bias[i];
    }
}

void layerNorm(ComputePool& pool, const WhisperNorm& norm, const float* x, int rows, int width, float* y) {
    constexpr int rowsPerPart = 64;
    const auto parts = static_cast<std::size_t>((rows + rowsPerPart - 1) / rowsPerPart);
    pool.parallelFor(parts, [&](std::size_t part) {
        // Rows are normalised independently, so cutting between rows leaves the values unchanged;
        // 1500 rows make 24 parts, the last with 28 rows.
        const int first = static_cast<int>(part) * rowsPerPart;
        const auto offset = static_cast<std::size_t>(first) * width;
        layerNorm(norm, x + offset, std::min(rowsPerPart, rows - first), width, y + offset);
    });
}

void gelu(ComputePool& pool, const RowKernels& kernels, std::span<float> values) {
    constexpr std::size_t valuesPerPart = 16 * 1024;
    pool.parallelFor((values.size() + valuesPerPart - 1) / valuesPerPart, [&](std::size_t part) {
        // The last part takes the remainder: 40000 values make parts of 16384, 16384 and 7232.
        const auto first = part * valuesPerPart;
        kernels.gelu(values.data() + first, std::min(valuesPerPart, values.size() - first));
    });
}

void softmax(std::span<float> row) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row)
        maximum = std::max(maximum, value);
    // An empty row or one of nothing but -infinity has no finite maximum. It becomes zeros, since
    // subtracting that maximum would give NaN.
    if (!std::isfinite(maximum)) {
        std::fill(row.begin(), row.end(), 0.0f);
        return;
    }
    double sum = 0.0;
    for (auto& value : row) {
        // Subtracting the maximum makes the largest exponential 1, so large scores don't overflow
        // and the sum is not zero: 1000 and 1000 become 0.5 each.
        value = std::exp(value - maximum);
        sum += value;
    }
    const auto inverse = static_cast<float>(1.0 / sum);
    for (auto& value : row)
        value *= inverse;
}

void attention(ComputePool& pool, const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk,
               const float* v, int ldv, float* out, int ldo) {
    constexpr int blockRows = 64;
    const int headSize = shape.width / shape.heads;
    const int blocks = (shape.queries + blockRows - 1) / blockRows;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headSize)));
    pool.parallelFor(static_cast<std::size_t>(shape.heads) * static_cast<std::size_t>(blocks), [&](std::size_t part) {
        // Parts are numbered head by head. With 1500 queries there are 24 blocks per head, so part
        // 50 is head 2, block 2, covering query rows 128 to 191.
        const int head = static_cast<int>(part) / blocks, block = static_cast<int>(part) % blocks;
        const int first = block * blockRows, rows = std::min(blockRows, shape.queries - first);
        const int column = head * headSize;
        std::vector<float> scores(static_cast<std::size_t>(rows) * shape.keys);
        GemmArguments g;
        g.transposeB = Transpose::yes;
        g.m = rows;
        g.n = shape.keys;
        g.k = headSize;
        g.alpha = scale;
        // A head is a band of headSize columns inside the full-width rows. Offsetting by column
        // and stepping by the full stride selects it without copying; at head size 64, head 2
        // starts at column 128.
        g.a = q + static_cast<std::size_t>(first) * ldq + column;
        g.lda = ldq;
        g.b = k + column;
        g.ldb = ldk;
        g.c = scores.data();
        g.ldc = shape.keys;
        accelerate::gemm(g);
        for (int i = 0; i < rows; ++i)
            softmax({scores.data() + static_cast<std::size_t>(i) * shape.keys, static_cast<std::size_t>(shape.keys)});
        GemmArguments mix;
        mix.m = rows;
        mix.n = headSize;
        mix.k = shape.keys;
        mix.a = scores.data();
        mix.lda = shape.keys;
        mix.b = v + column;
        mix.ldb = ldv;
        // The result lands in the same band of columns and the block's own rows, so no two parts
        // write the same element.
        mix.c = out + static_cast<std::size_t>(first) * ldo + column;
        mix.ldc = ldo;
        accelerate::gemm(mix);
    });
}

} // namespace platform::whisper::math

// Sliding-window operations over the spatial dimensions of [N, C, *D] tensors (1 to 3 of them):
// convolution (im2col and GEMM; a direct loop for depthwise 1-D), transposed convolution
// (GEMM and col2im), pooling and upsampling.
#include "platform/accelerate/Gemm.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"
#include "platform/coreml/mlprogram/ops/WeightProduct.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace platform::coreml::mlprogram::ops {
namespace {

// Builds the kernels behind the conv, conv_transpose, pool and upsample operations and registers
// them by name. Each kernel is made in two steps: its builder function reads the settings once,
// then hands makeKernel a shape function, which validates the input shapes and sets the output
// shape, and a run function, which computes the values. The sliding-window kernels keep their
// settings in a Window that is completed afresh in both steps, because the spatial rank is known
// only from the input. Both steps derive sizes through the same helpers, so the buffers a run
// indexes agree with the shape announced before it. Convolution then picks one of several
// algorithms by group layout, rank and channel count, and these share the thread pool, the scratch
// memory and a weight that may need widening to float.
enum class PadType : std::uint8_t { valid, custom, same, sameLower };

// A missing attribute counts as "valid". An unknown name ends in fail, after which there is no
// return, so fail must not come back to its caller.
PadType padTypeOf(OpBuilder& builder) {
    const auto name = builder.text("pad_type", std::string("valid"));
    if (name == "valid") return PadType::valid;
    if (name == "custom") return PadType::custom;
    if (name == "same") return PadType::same;
    if (name == "same_lower") return PadType::sameLower;
    builder.fail("takes the unknown pad type " + name);
}

// The window settings of one operation, with the defaults of its spatial rank.
struct Window {
    // Until complete has run, an empty list means the attribute was not given. The lists must not
    // be indexed before then, as padding and the geometry functions do.
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    std::vector<std::int64_t> pad; // before and after, per dimension
    PadType padType = PadType::valid;

    // Without dilations the list stays empty and complete later sets it to ones, so an operation
    // that has no such attribute can still share the padding and geometry code.
    static Window read(OpBuilder& builder, bool withDilations) {
        Window window;
        window.padType = padTypeOf(builder);
        window.strides = builder.integers("strides", std::vector<std::int64_t>{});
        if (withDilations) window.dilations = builder.integers("dilations", std::vector<std::int64_t>{});
        window.pad = builder.integers("pad", std::vector<std::int64_t>{});
        return window;
    }

    // Fills in the defaults for `rank` spatial dimensions and checks the lists.
    template <class Context> void complete(const Context& context, std::size_t rank) {
        // Defaults go in before the length check, so a list that was left out passes while one
        // that was given must match the rank exactly. For two spatial dimensions that is 2
        // strides, 2 dilations and 4 pads, ordered before0, after0, before1, after1.
        if (strides.empty()) strides.assign(rank, 1);
        if (dilations.empty()) dilations.assign(rank, 1);
        if (pad.empty()) pad.assign(2 * rank, 0);
        if (strides.size() != rank || dilations.size() != rank || pad.size() != 2 * rank)
            context.fail("needs strides, dilations and pads for its " + std::to_string(rank) + " spatial dimensions");
        // Runs after the length check, which makes the indexing valid. Strides of at least 1
        // matter later because the geometry and insideRange divide by them.
        for (std::size_t d = 0; d < rank; ++d) {
            if (strides[d] < 1 || dilations[d] < 1 || pad[2 * d] < 0 || pad[2 * d + 1] < 0)
                context.fail("takes a stride or dilation below 1, or a negative pad");
        }
    }

    // A copy completed for the spatial dimensions of input 0 of `context`.
    template <class Context> Window completedFor(const Context& context) const {
        // Works on a copy because the kernel's lambdas hold the window as a constant and use it
        // again on each call.
        auto completed = *this;
        // The rank is unsigned, so an input with fewer than 3 dimensions is given 0 spatial
        // dimensions here instead of a subtraction that could wrap round to a huge number.
        completed.complete(context, context.rank(0) >= 3 ? context.rank(0) - 2 : 0);
        return completed;
    }

    // The padding before and after dimension d of size `size` for a kernel of `kernel`.
    std::pair<std::int64_t, std::int64_t> padding(std::size_t d, std::int64_t size, std::int64_t kernel) const {
        // The distance a dilated kernel covers, counting the gaps: kernel 3 with dilation 2 spans
        // 5 elements.
        const auto effective = (kernel - 1) * dilations[d] + 1;
        switch (padType) {
        case PadType::valid: return {0, 0};
        case PadType::custom: return {pad[2 * d], pad[2 * d + 1]};
        case PadType::same:
        case PadType::sameLower: {
            const auto s = strides[d];
            // Pads just enough for ceil(size / stride) outputs. Size 6, stride 2 and kernel 3 give
            // 3 outputs and a total of 3·2 - 6 + 3 - 2 = 1. The max covers strides larger than the
            // kernel, where the sum can go negative and nothing needs padding.
            const auto total = std::max<std::int64_t>(0, s * ((size + s - 1) / s) - size + effective - s);
            const auto smaller = total / 2;
            // An odd total cannot be split evenly: `same` puts the extra element after the input
            // and `sameLower` before it, so a total of 1 becomes (0, 1) or (1, 0).
            return padType == PadType::same ? std::pair{smaller, total - smaller} : std::pair{total - smaller, smaller};
        }
        }
        return {0, 0};
    }
};

// The geometry of one convolution-like call: spatial input, kernel and output sizes and pads.
struct Geometry {
    std::size_t rank = 0;
    // Only the front padding is kept, since it shifts the positions of the taps. The padding
    // behind has its effect through the output size; a caller that needs it asks Window::padding
    // again.
    std::vector<std::int64_t> input, kernel, output, before;
    // Products over the spatial dimensions, without batch and channels. They start at 1 so that
    // they can be multiplied up one dimension at a time.
    std::int64_t inputCount = 1, kernelCount = 1, outputCount = 1;
};

// Needs a completed window, an input shape that includes N and C, and one kernel size per spatial
// dimension. The shape step uses the result to size the output and the run step to index it, so
// both must pass the same arguments.
template <class Context>
Geometry convolutionGeometry(const Context& context, const Window& window, const MilShape& x,
                             const std::vector<std::int64_t>& kernel, bool ceilMode = false) {
    Geometry g;
    g.rank = x.size() - 2;
    for (std::size_t d = 0; d < g.rank; ++d) {
        const auto size = x[d + 2];
        const auto [before, after] = window.padding(d, size, kernel[d]);
        const auto effective = (kernel[d] - 1) * window.dilations[d] + 1;
        // How far the window can slide from its first position. Zero still gives one output; a
        // negative span means that not even one window fits.
        const auto span = size + before + after - effective;
        if (span < 0) context.fail("has a window larger than its padded input");
        // The division drops a remainder the stride cannot cover. Size 6, kernel 3 and stride 2
        // without pads have span 3, hence 3 / 2 + 1 = 2 outputs; ceil mode adds a third that
        // starts at element 4 and runs past the end.
        auto out = span / window.strides[d] + 1;
        if (ceilMode && span % window.strides[d] != 0) {
            ++out;
            // Positions here count from the start of the front padding. Size 4, pads 1 and 1,
            // kernel 2 and stride 3 give span 4 and, rounded up, 3 outputs; the third would start
            // at 6, not below 4 + 1, so 2 remain.
            if ((out - 1) * window.strides[d] >= size + before) --out; // the last window may not start in the padding
        }
        g.input.push_back(size);
        g.kernel.push_back(kernel[d]);
        g.output.push_back(out);
        g.before.push_back(before);
        g.inputCount *= size;
        g.kernelCount *= kernel[d];
        g.outputCount *= out;
    }
    return g;
}

// The outputs o in [0, outputs) whose input position o · stride + shift lies in [0, size).
std::pair<std::int64_t, std::int64_t> insideRange(std::int64_t shift, std::int64_t stride, std::int64_t size,
                                                  std::int64_t outputs) {
    // A negative shift needs the first o with o · stride >= -shift, a division rounded up. Shift
    // -3 and stride 2 give (2 - 1 + 3) / 2 = 2: output 1 would read element -1, output 2 reads
    // element 1. The min keeps the result within the outputs, which the clamp below relies on.
    const auto first = std::min(outputs, shift >= 0 ? 0 : (stride - 1 - shift) / stride);
    // The end is (size - shift) / stride rounded up: size 5, shift -3 and stride 2 give 9 / 2 = 4,
    // since output 3 reads element 3 and output 4 would read element 5. A tap wholly behind the
    // input gives 0, which the clamp raises to `first`, so the range is empty and never reversed.
    const auto last = std::clamp<std::int64_t>(size > shift ? (size - shift + stride - 1) / stride : 0, first, outputs);
    return {first, last};
}

// Outputs [begin, end) of row c·K + k of a 1-D im2col matrix: zeros where the tap falls in the
// padding, the input between, at a fixed step (`step` apart in `columns`, output `begin` first).
void im2colRow1d(const float* x, std::int64_t c, std::int64_t tap, const Geometry& g, const Window& w, float* columns,
                 std::int64_t step, std::int64_t begin, std::int64_t end) {
    // The input position this tap reads for output 0; it is negative when the tap starts in the
    // front padding.
    const auto shift = tap * w.dilations[0] - g.before[0];
    const auto stride = w.strides[0];
    auto [first, last] = insideRange(shift, stride, g.input[0], g.outputCount);
    // insideRange answers for the whole output, so its range is cut to [begin, end). Clamping
    // `last` from `first` keeps the three loops below adjoining: together they write each output
    // of the part exactly once, even when the tap misses the input altogether.
    first = std::clamp(first, begin, end);
    last = std::clamp(last, first, end);
    const float* in = x + c * g.inputCount; // at o · stride + shift, never before its start
    // Shifted back by `begin` steps so the loops can use the absolute output number o, which also
    // fixes the input position, while output `begin` lands on columns[0].
    float* into = columns - begin * step;
    for (auto o = begin; o < first; ++o)
        into[o * step] = 0.0f;
    for (auto o = first; o < last; ++o)
        into[o * step] = in[o * stride + shift];
    for (auto o = last; o < end; ++o)
        into[o * step] = 0.0f;
}

// Outputs per part of a 1-D convolution's product: its column block stays about a megabyte, and
// each product still has a few hundred columns.
std::int64_t columnChunk(std::int64_t depth) {
    constexpr std::int64_t blockFloats = 1 << 18, fewest = 256;
    // Rounded down to a multiple of 64: depth 768 gives 262144 / 768 = 341, hence 320 columns.
    // Above depth 1024 the quotient falls below 256, so the minimum takes over and the block grows
    // with the depth.
    return std::max(fewest, blockFloats / std::max<std::int64_t>(depth, 1) / 64 * 64);
}

// Output channels of a 1-D convolution whose half-precision (or compressed) weights a part widens
// at a time: a panel of about a megabyte of floats.
constexpr std::int64_t weightPanelFloats = 1 << 18;

// A 1-D convolution of one group (weight rows [firstRow, firstRow + outChannels)) by parts of time
// over the pool: each part builds the column block of its outputs in its thread's own buffer and
// multiplies the weights into it, widening halves a panel of output channels at a time.
void chunkedConvolution1d(RunContext& context, const float* x, const MilTensor& weight, std::int64_t firstRow,
                          std::int64_t inChannels, std::int64_t outChannels, const Geometry& g, const Window& w,
                          float* out) {
    // Rows of the column block and length of each dot product: one row for every pair of input
    // channel and kernel tap.
    const auto depth = inChannels * g.kernelCount;
    const auto chunk = std::min(columnChunk(depth), g.outputCount);
    // Rounded up, so the last part may be shorter: 700 outputs in chunks of 320 make parts of 320,
    // 320 and 60.
    const auto parts = (g.outputCount + chunk - 1) / chunk;
    auto& pool = context.pool();
    const bool floats = weight.storage() == MilTensor::Storage::float32;
    // Float weights can be used where they lie, so a single product covers all output channels.
    // Otherwise the panel holds as many weight rows as fit the budget, for example 262144 / 768 =
    // 341 rows at depth 768, and at least one.
    const auto panel =
        floats ? outChannels
               : std::clamp<std::int64_t>(weightPanelFloats / std::max<std::int64_t>(depth, 1), 1, outChannels);
    // A buffer per part when the parts are few, else one per thread.
    const bool perPart = parts <= pool.threadCount();
    const auto buffersNeeded = perPart ? parts : std::int64_t{pool.threadCount()};
    // Each buffer holds the column block first and the widened weight panel behind it. Float
    // weights get no panel space, which relies on floatRows leaving its buffer argument unwritten
    // for them.
    const auto bufferSize = depth * chunk + (floats ? 0 : panel * depth);
    const Scratch::Scope scope(context.scratch());
    // Taken as one block before the pool starts, so the parts only compute their offset into it.
    // The scope above must live until parallelFor has returned, as the parts use the memory up to
    // then.
    float* buffers = context.scratch().allocate<float>(static_cast<std::size_t>(buffersNeeded * bufferSize));
    pool.parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part, int thread) {
        const auto begin = static_cast<std::int64_t>(part) * chunk;
        const auto length = std::min(chunk, g.outputCount - begin);
        float* columns = buffers + (perPart ? static_cast<std::int64_t>(part) : thread) * bufferSize;
        // Rows are packed `length` apart, not `chunk` apart, so the short last part is contiguous
        // as well and matches gemm.ldb below.
        for (std::int64_t row = 0; row < depth; ++row)
            im2colRow1d(x, row / g.kernelCount, row % g.kernelCount, g, w, columns + row * length, 1, begin,
                        begin + length);
        // The column block is built once per part and reused for each panel; only the weights are
        // widened anew, over the previous panel.
        for (std::int64_t at = 0; at < outChannels; at += panel) {
            const auto count = std::min(panel, outChannels - at);
            accelerate::GemmArguments gemm;
            gemm.m = static_cast<int>(count);
            gemm.n = static_cast<int>(length);
            gemm.k = static_cast<int>(depth);
            // Rows are counted in units of `depth`, so row firstRow + at is the flattened kernel
            // of one output channel. The space behind the column block serves as the widening
            // buffer.
            gemm.a = floatRows(weight, firstRow + at, count, depth, columns + depth * chunk);
            gemm.lda = static_cast<int>(std::max<std::int64_t>(depth, 1));
            gemm.b = columns;
            gemm.ldb = static_cast<int>(length);
            // The part writes only columns [begin, begin + length) of the output rows. With the
            // full output length as row distance, parts that run at the same time touch separate
            // elements.
            gemm.c = out + at * g.outputCount + begin;
            gemm.ldc = static_cast<int>(g.outputCount);
            accelerate::gemm(gemm);
        }
    });
}

// Column c·K + k, position o of the im2col matrix: the input element under kernel tap k at output o.
void im2col(RunContext& context, const float* x, std::int64_t channels, const Geometry& g, const Window& w,
            float* columns, bool transposed) {
    const auto rows = channels * g.kernelCount;
    // The grain aims at about 8192 elements per range: 100 outputs give ranges of 81 rows, and
    // more than 8192 outputs give single rows. Each row writes its own entries, so ranges need no
    // locking.
    parallelRanges(context.pool(), rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(g.outputCount, 1)),
                   [&](std::int64_t begin, std::int64_t end) {
                       if (g.rank == 1) {
                           for (auto row = begin; row < end; ++row) {
                               im2colRow1d(x, row / g.kernelCount, row % g.kernelCount, g, w,
                                           transposed ? columns + row : columns + row * g.outputCount,
                                           transposed ? rows : 1, 0, g.outputCount);
                           }
                           return;
                       }
                       // Allocated per range rather than per row, and local to the range so that
                       // threads do not share them.
                       std::vector<std::int64_t> tap(g.rank), at(g.rank);
                       for (auto row = begin; row < end; ++row) {
                           const auto c = row / g.kernelCount;
                           auto k = row % g.kernelCount;
                           // Splits the flat tap number into one index per dimension, the last
                           // dimension varying fastest. For a 2×3 kernel, k = 4 gives 4 % 3 = 1 in
                           // the last dimension and 4 / 3 = 1 in the first.
                           for (std::size_t d = g.rank; d-- > 0;) {
                               tap[d] = k % g.kernel[d];
                               k /= g.kernel[d];
                           }
                           for (std::int64_t o = 0; o < g.outputCount; ++o) {
                               auto rest = o;
                               std::int64_t source = 0;
                               bool inside = true;
                               for (std::size_t d = g.rank; d-- > 0;) {
                                   const auto position = rest % g.output[d];
                                   rest /= g.output[d];
                                   // Input coordinate under this tap. It may lie outside the
                                   // input, so `source` is worked out only once every dimension
                                   // has passed its check; one bad coordinate could otherwise
                                   // alias a valid element of a neighbouring row.
                                   at[d] = position * w.strides[d] - g.before[d] + tap[d] * w.dilations[d];
                                   inside = inside && at[d] >= 0 && at[d] < g.input[d];
                               }
                               if (inside) {
                                   for (std::size_t d = 0; d < g.rank; ++d)
                                       source = source * g.input[d] + at[d];
                               }
                               const float value = inside ? x[c * g.inputCount + source] : 0.0f;
                               if (transposed) {
                                   // In the transposed layout the taps of one output are adjacent
                                   // and outputs lie `rows` apart; otherwise the outputs of one
                                   // tap are adjacent. The 1-D branch expresses the same choice
                                   // through its start and step.
                                   columns[o * rows + row] = value;
                               } else {
                                   columns[row * g.outputCount + o] = value;
                               }
                           }
                       }
                   });
}

// Up to this many output channels, a 1-D convolution runs as multiply-adds along time without a
// column matrix (whose product would have as few rows).
constexpr std::int64_t directOutputChannels = 4;
// Serves both as the grain of the parallel split and as the step inside a range, so a long range
// given to one thread is still worked through in short stretches.
constexpr std::int64_t directChunk = 1024; // outputs kept in the cache at a time

// out[oc, o] = Σ over c and taps t of weight[oc, c, t] · x[c, o · stride + t · dilation - before],
// in chunks of time over the pool, each input channel and tap added along a whole chunk. A part
// widens the taps of one input channel at a time.
void directConvolution1d(RunContext& context, const float* x, const MilTensor& weight, std::int64_t inChannels,
                         std::int64_t outChannels, const Geometry& g, const Window& w, float* out) {
    const auto taps = g.kernel[0];
    const auto stride = w.strides[0];
    parallelRanges(context.pool(), g.outputCount, directChunk, [&](std::int64_t begin, std::int64_t end) {
        // One row of taps per output channel, owned by the range, so threads widen weights without
        // sharing memory.
        std::vector<float> widened(static_cast<std::size_t>(outChannels * taps));
        for (auto chunk = begin; chunk < end; chunk += directChunk) {
            const auto chunkEnd = std::min(end, chunk + directChunk);
            // The loops below only add, so the chunk has to be cleared first. Outputs whose taps
            // all fall in the padding keep this zero.
            for (std::int64_t oc = 0; oc < outChannels; ++oc)
                std::fill(out + oc * g.outputCount + chunk, out + oc * g.outputCount + chunkEnd, 0.0f);
            for (std::int64_t c = 0; c < inChannels; ++c) {
                // Rows oc · inChannels + c of the [outChannels · inChannels, taps] weight.
                std::array<const float*, directOutputChannels> tapsOf{};
                for (std::int64_t oc = 0; oc < outChannels; ++oc)
                    tapsOf[static_cast<std::size_t>(oc)] =
                        floatRows(weight, oc * inChannels + c, 1, taps, widened.data() + oc * taps);
                for (std::int64_t t = 0; t < taps; ++t) {
                    const auto shift = t * w.dilations[0] - g.before[0];
                    auto [first, last] = insideRange(shift, stride, g.input[0], g.outputCount);
                    // Limits the valid outputs of this tap to the chunk. If the two do not
                    // overlap, `first` ends up at or beyond `last` and the loops do nothing.
                    first = std::max(first, chunk);
                    last = std::min(last, chunkEnd);
                    const float* in = x + c * g.inputCount;
                    for (std::int64_t oc = 0; oc < outChannels; ++oc) {
                        const float k = tapsOf[static_cast<std::size_t>(oc)][t];
                        float* into = out + oc * g.outputCount;
                        // Kept apart so that the common stride of 1 reads and writes neighbouring
                        // elements, a form compilers can vectorise readily.
                        if (stride == 1) {
                            for (auto o = first; o < last; ++o)
                                into[o] += k * in[o + shift];
                        } else {
                            for (auto o = first; o < last; ++o)
                                into[o] += k * in[o * stride + shift];
                        }
                    }
                }
            }
        }
    });
}

// One channel per group in one dimension: each output is a short dot product along its channel,
// whose taps a part widens when they are halves.
void depthwise(RunContext& context, const float* x, const MilTensor& weight, std::int64_t planes, std::int64_t channels,
               const Geometry& g, const Window& w, float* out) {
    const auto size = g.input[0];
    const auto taps = g.kernel[0];
    // A plane is one channel of one batch item. Planes share nothing but the weights, so they can
    // be computed in any order.
    parallelRanges(context.pool(), planes, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(g.outputCount, 1)),
                   [&](std::int64_t begin, std::int64_t end) {
                       std::vector<float> widened(static_cast<std::size_t>(taps));
                       for (auto plane = begin; plane < end; ++plane) {
                           const float* in = x + plane * size;
                           // Planes run through all channels of the first batch item, then the
                           // next, so the remainder picks the channel's taps: with 3 channels,
                           // plane 4 is channel 1 of item 1.
                           const float* k = floatRows(weight, plane % channels, 1, taps, widened.data());
                           float* into = out + plane * g.outputCount;
                           for (std::int64_t o = 0; o < g.outputCount; ++o) {
                               const auto first = o * w.strides[0] - g.before[0];
                               float total = 0;
                               for (std::int64_t t = 0; t < taps; ++t) {
                                   const auto at = first + t * w.dilations[0];
                                   // Taps over the padding are skipped, which equals multiplying
                                   // by the zeros that im2col would have stored there.
                                   if (at >= 0 && at < size) total += k[t] * in[at];
                               }
                               into[o] = total;
                           }
                       }
                   });
}

// Adds the per-channel bias (input `bias`, if any) to an [N, C, *D] output, planes split over
// the pool.
void addBias(RunContext& context, std::optional<std::size_t> bias, MilTensor& out, std::int64_t planeSize) {
    if (!bias) return;
    const float* b = context.input(*bias).floats();
    const auto channels = out.shape()[1];
    const auto grain = std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(planeSize, 1));
    parallelRanges(context.pool(), out.shape()[0] * channels, grain, [&](std::int64_t begin, std::int64_t end) {
        for (auto plane = begin; plane < end; ++plane) {
            float* values = out.floats() + plane * planeSize;
            // The bias repeats for each batch item, hence the remainder by the channel count.
            const float add = b[plane % channels];
            for (std::int64_t o = 0; o < planeSize; ++o)
                values[o] += add;
        }
    });
}

// True when the im2col matrix would equal the input itself, so conv can multiply the input
// directly and save the copy. Dilation has no effect on a kernel of 1 and is not tested. Comparing
// output with input size catches padding behind the input, which `before` does not show: size 5
// with 2 elements behind gives 7 outputs.
bool isPointwise(const Geometry& g, const Window& w) {
    for (std::size_t d = 0; d < g.rank; ++d) {
        if (g.kernel[d] != 1 || w.strides[d] != 1 || g.before[d] != 0 || g.output[d] != g.input[d]) return false;
    }
    return true;
}

// The inputs and settings conv and conv_transpose share.
struct ConvolutionSettings {
    std::size_t weight = 0;
    std::optional<std::size_t> bias;
    std::int64_t groups = 1;
    Window window;

    static ConvolutionSettings read(OpBuilder& builder) {
        builder.requireOutputs(1);
        // Read first because the kernels address this input as number 0; the other inputs are
        // addressed by the indexes returned here.
        builder.input("x");
        ConvolutionSettings settings;
        settings.weight = builder.input("weight");
        // Since the weight may arrive in half or compressed storage, the kernels have to go
        // through floatRows or multiplyWeightBy for it. The input and the bias are not marked this
        // way and are read with floats().
        builder.acceptHalfStorage(settings.weight);
        builder.acceptCompressedStorage(settings.weight);
        settings.bias = builder.optionalInput("bias");
        settings.groups = builder.integer("groups", 1);
        settings.window = Window::read(builder, true);
        if (settings.groups < 1) builder.fail("takes fewer than one group");
        return settings;
    }
};

std::unique_ptr<const OpKernel> convKernel(OpBuilder& builder) {
    const auto settings = ConvolutionSettings::read(builder);
    const auto weight = settings.weight;
    const auto bias = settings.bias;
    const auto groups = settings.groups;
    const auto window = settings.window;
    // Generic because the shape step and the run step pass different context types.
    const auto prepared = [window](const auto& context) { return window.completedFor(context); };
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0, weight});
            const auto& x = context.shape(0);
            const auto& wshape = context.shape(weight);
            // The weight is laid out [output channels, input channels per group, *kernel]. The
            // rank check stands first in the condition so that the indexing after it is valid, and
            // the kernel sizes taken from position 2 on depend on it too.
            if (x.size() < 3 || x.size() > 5 || wshape.size() != x.size() || x[1] % groups != 0 ||
                wshape[1] * groups != x[1] || wshape[0] % groups != 0)
                context.fail("convolves " + describe(x) + " with a weight of shape " + describe(wshape) + " in " +
                             std::to_string(groups) + " groups");
            if (bias && context.shape(*bias) != MilShape{wshape[0]}) context.fail("needs one bias per output channel");
            const auto w = prepared(context);
            const auto g = convolutionGeometry(context, w, x, {wshape.begin() + 2, wshape.end()});
            MilShape shape{x[0], wshape[0]};
            shape.insert(shape.end(), g.output.begin(), g.output.end());
            context.setOutput(0, productType(context, 0, weight), shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& wt = context.input(weight);
            auto& out = context.output(0);
            const auto w = prepared(context);
            const auto g = convolutionGeometry(context, w, x.shape(), {wt.shape().begin() + 2, wt.shape().end()});
            const auto batch = x.shape()[0];
            // Channels of one group, not of the tensor: 8 inputs and 12 outputs in 4 groups make 2
            // and 3.
            const auto inChannels = x.shape()[1] / groups;
            const auto outChannels = wt.shape()[0] / groups;
            const auto depth = inChannels * g.kernelCount; // one output's dot-product length
            // The cases are tried from the most special to the most general, and the order
            // matters: a single-channel 1-D convolution also meets the next condition, but is
            // caught here.
            if (inChannels == 1 && outChannels == 1 && g.rank == 1) {
                depthwise(context, x.floats(), wt, batch * wt.shape()[0], wt.shape()[0], g, w, out.floats());
                return addBias(context, bias, out, g.outputCount);
            }
            if (groups == 1 && outChannels <= directOutputChannels && g.rank == 1) {
                for (std::int64_t n = 0; n < batch; ++n) {
                    // The stride between batch items uses full channel counts. With one group,
                    // `inChannels` and `outChannels` are already the full counts.
                    directConvolution1d(context, x.floats() + n * x.shape()[1] * g.inputCount, wt, inChannels,
                                        outChannels, g, w, out.floats() + n * outChannels * g.outputCount);
                }
                return addBias(context, bias, out, g.outputCount);
            }
            const bool pointwise = isPointwise(g, w);
            // A pointwise 1-D convolution is left to the general path, which needs no column
            // matrix for it. Groups are computed one after another; the parallel work lies inside
            // each call.
            if (g.rank == 1 && !pointwise) {
                for (std::int64_t n = 0; n < batch; ++n) {
                    for (std::int64_t group = 0; group < groups; ++group) {
                        chunkedConvolution1d(context,
                                             x.floats() + (n * x.shape()[1] + group * inChannels) * g.inputCount, wt,
                                             group * outChannels, inChannels, outChannels, g, w,
                                             out.floats() + (n * wt.shape()[0] + group * outChannels) * g.outputCount);
                    }
                }
                return addBias(context, bias, out, g.outputCount);
            }
            // One matrix reused for each batch item and group, which is why the loops below are
            // sequential. It can be large: 64 channels, a 3×3 kernel and 56×56 outputs need 576 ·
            // 3136, about 1.8 million floats.
            float* columns = pointwise
                                 ? nullptr
                                 : context.scratch().allocate<float>(static_cast<std::size_t>(depth * g.outputCount));
            for (std::int64_t n = 0; n < batch; ++n) {
                for (std::int64_t group = 0; group < groups; ++group) {
                    const float* xg = x.floats() + (n * x.shape()[1] + group * inChannels) * g.inputCount;
                    if (!pointwise) im2col(context, xg, inChannels, g, w, columns, false);
                    // With a kernel of 1, `depth` equals `inChannels` and the outputs match the
                    // inputs in number, so the input planes already have the layout of the matrix.
                    multiplyWeightBy(context, wt, false, group * outChannels, outChannels, depth,
                                     pointwise ? xg : columns, g.outputCount,
                                     out.floats() + (n * wt.shape()[0] + group * outChannels) * g.outputCount);
                }
            }
            addBias(context, bias, out, g.outputCount);
        });
}

// The output length of a transposed convolution and the padding cut from its front.
std::pair<std::int64_t, std::int64_t> transposedLength(const Window& w, std::size_t d, std::int64_t size,
                                                       std::int64_t kernel) {
    // Length before any cut: size 4, stride 2 and kernel 3 give 3 · 2 + 2 + 1 = 9. Custom pads of
    // 1 and 1 cut this to 7. The difference may be negative for large pads; the caller checks for
    // that.
    const auto full = (size - 1) * w.strides[d] + (kernel - 1) * w.dilations[d] + 1;
    switch (w.padType) {
    case PadType::valid: return {full, 0};
    case PadType::custom: return {full - w.pad[2 * d] - w.pad[2 * d + 1], w.pad[2 * d]};
    case PadType::same:
    case PadType::sameLower: {
        // The output is size · stride and the surplus is cut. In the example above 9 - 8 = 1 is
        // surplus: `same` cuts it from the end, `sameLower` from the front. A kernel shorter than
        // the stride can leave `full` below `out`; then nothing is cut.
        const auto out = size * w.strides[d];
        const auto total = std::max<std::int64_t>(0, full - out);
        return {out, w.padType == PadType::same ? total / 2 : total - total / 2};
    }
    }
    return {full, 0};
}

// Adds row (co, k) of a transposed convolution's column matrix, one value per input position,
// into output plane co at the positions tap k of each input reaches.
void col2imRow(const float* column, std::int64_t row, const MilShape& x, const MilShape& weight, const MilShape& out,
               const Window& w, const std::vector<std::int64_t>& before, float* planes) {
    const auto rank = x.size() - 2;
    std::int64_t kernelCount = 1, inputCount = 1, outputCount = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        kernelCount *= weight[d + 2];
        inputCount *= x[d + 2];
        outputCount *= out[d + 2];
    }
    // Division by the kernel count gives the output channel of the row and the remainder its tap,
    // the order in which the weight stores them.
    float* plane = planes + row / kernelCount * outputCount;
    if (rank == 1) {
        const auto shift = row % kernelCount * w.dilations[0] - before[0];
        const auto stride = w.strides[0];
        // The roles are swapped against convolution: the range is over inputs i whose target i ·
        // stride + shift lies within the output. With stride 2 and a front cut of 1, tap 0 has
        // shift -1, so input 0 is dropped and input 1 adds to element 1.
        const auto [first, last] = insideRange(shift, stride, out[2], inputCount);
        for (auto i = first; i < last; ++i)
            plane[i * stride + shift] += column[i];
        return;
    }
    for (std::int64_t i = 0; i < inputCount; ++i) {
        auto k = row % kernelCount;
        auto rest = i;
        std::int64_t target = 0;
        std::int64_t scale = 1;
        bool inside = true;
        for (std::size_t d = rank; d-- > 0;) {
            const auto tap = k % weight[d + 2];
            k /= weight[d + 2];
            const auto position = rest % x[d + 2];
            rest /= x[d + 2];
            const auto at = position * w.strides[d] + tap * w.dilations[d] - before[d];
            inside = inside && at >= 0 && at < out[d + 2];
            // Builds the row-major offset from the last dimension inwards. It has no meaning when
            // a coordinate is outside, so it is used only after `inside` has been checked for all
            // dimensions.
            target += at * scale;
            scale *= out[d + 2];
        }
        // Added, not assigned, because windows of neighbouring inputs overlap whenever the kernel
        // spans more than the stride.
        if (inside) plane[target] += column[i];
    }
}

std::unique_ptr<const OpKernel> convTransposeKernel(OpBuilder& builder) {
    const auto settings = ConvolutionSettings::read(builder);
    const auto weight = settings.weight;
    const auto bias = settings.bias;
    const auto groups = settings.groups;
    const auto window = settings.window;
    std::vector<std::int64_t> outputShape;
    // An empty list stands for "not given". Otherwise it is the full output shape with batch and
    // channels, not just the spatial sizes.
    if (builder.has("output_shape")) outputShape = builder.integers("output_shape");
    const auto prepared = [window](const auto& context) { return window.completedFor(context); };
    const auto shapeOf = [=](const auto& context, const MilShape& x, const MilShape& wshape) {
        const auto w = prepared(context);
        // The weight is laid out [input channels, output channels per group, *kernel], the reverse
        // of conv, so the output channels are its second dimension times the groups.
        MilShape shape{x[0], wshape[1] * groups};
        for (std::size_t d = 0; d + 2 < x.size(); ++d)
            shape.push_back(transposedLength(w, d, x[d + 2], wshape[d + 2]).first);
        if (!outputShape.empty()) {
            if (outputShape.size() != shape.size() || outputShape[0] != shape[0] || outputShape[1] != shape[1])
                context.fail("takes an output shape that does not fit its input and weight");
            // Only the sizes are replaced; the cut at the front still comes from transposedLength.
            // With a full length of 9 and pads of 1 and 1, asking for 8 instead of 7 brings back
            // the element the end pad would have cut. Elements beyond the reach of every tap hold
            // zero plus any bias.
            shape = outputShape;
        }
        for (const auto dim : shape) {
            if (dim < 0) context.fail("would give a negative output size");
        }
        return shape;
    };
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0, weight});
            const auto& x = context.shape(0);
            const auto& wshape = context.shape(weight);
            if (x.size() < 3 || x.size() > 5 || wshape.size() != x.size() || wshape[0] != x[1] || x[1] % groups != 0)
                context.fail("transposes a convolution of " + describe(x) + " with a weight of shape " +
                             describe(wshape));
            if (bias && context.shape(*bias) != MilShape{wshape[1] * groups})
                context.fail("needs one bias per output channel");
            context.setOutput(0, productType(context, 0, weight), shapeOf(context, x, wshape));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& wt = context.input(weight);
            auto& out = context.output(0);
            const auto w = prepared(context);
            const auto rank = x.rank() - 2;
            const auto inChannels = x.shape()[1] / groups;
            const auto outChannels = wt.shape()[1];
            std::int64_t inputCount = 1, kernelCount = 1, outputCount = 1;
            std::vector<std::int64_t> before(rank);
            for (std::size_t d = 0; d < rank; ++d) {
                inputCount *= x.shape()[d + 2];
                kernelCount *= wt.shape()[d + 2];
                outputCount *= out.shape()[d + 2];
                before[d] = transposedLength(w, d, x.shape()[d + 2], wt.shape()[d + 2]).second;
            }
            // Rows of the column matrix: one for each pair of output channel and tap, each with a
            // value per input position.
            const auto depth = outChannels * kernelCount;
            auto* columns = context.scratch().allocate<float>(static_cast<std::size_t>(depth * inputCount));
            // Must come before the loops, since col2imRow only adds and a stride larger than the
            // kernel's span leaves elements that nothing writes.
            std::fill_n(out.floats(), out.count(), 0.0f);
            for (std::int64_t n = 0; n < x.shape()[0]; ++n) {
                for (std::int64_t group = 0; group < groups; ++group) {
                    // columns[(co, k), i] = Σ_ci weight[ci, co, k] · x[ci, i]
                    multiplyWeightBy(context, wt, true, group * inChannels, depth, inChannels,
                                     x.floats() + (n * x.shape()[1] + group * inChannels) * inputCount, inputCount,
                                     columns);
                    float* og = out.floats() + (n * out.shape()[1] + group * outChannels) * outputCount;
                    // Each output channel's rows (its taps) add into its own output plane.
                    parallelRanges(
                        context.pool(), outChannels,
                        std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(kernelCount * inputCount, 1)),
                        [&](std::int64_t first, std::int64_t last) {
                            // The split is by whole channels, rows first · K up to last · K. Rows
                            // of the same channel add into the same elements, so dividing them
                            // between threads would be a data race.
                            for (auto row = first * kernelCount; row < last * kernelCount; ++row)
                                col2imRow(columns + row * inputCount, row, x.shape(), wt.shape(), out.shape(), w,
                                          before, og);
                        });
                }
            }
            addBias(context, bias, out, outputCount);
        });
}

enum class Pooling : std::uint8_t { average, maximum, l2 };

// The three kinds share the walk over the windows and differ in the start value, in how an element
// is added and in the final step. The shape and run functions both go through `prepared`, so they
// agree on the completed window.
std::unique_ptr<const OpKernel> poolKernel(OpBuilder& builder, Pooling pooling) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto kernel = builder.integers("kernel_sizes");
    const auto ceilMode = builder.flag("ceil_mode", false);
    const bool exclude = pooling == Pooling::average && builder.flag("exclude_padding_from_average", false);
    // Dilations are not read, so they become ones, and the run step can add the tap index to the
    // window start without a factor.
    auto window = Window::read(builder, false);
    const auto prepared = [=](const auto& context) {
        auto w = window.completedFor(context);
        // Compared only after completion, when the strides have exactly one entry per spatial
        // dimension.
        if (kernel.size() != w.strides.size()) context.fail("needs one kernel size per spatial dimension");
        for (const auto k : kernel) {
            if (k < 1) context.fail("takes a kernel size below 1");
        }
        return w;
    };
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0});
            // Stands before `prepared` and the geometry, which subtracts the two leading
            // dimensions from the rank.
            if (context.rank(0) < 3 || context.rank(0) > 5) context.fail("needs an input of shape [N, C, *D]");
            const auto g = convolutionGeometry(context, prepared(context), context.shape(0), kernel, ceilMode);
            MilShape shape{context.shape(0)[0], context.shape(0)[1]};
            shape.insert(shape.end(), g.output.begin(), g.output.end());
            context.setOutput(0, context.type(0), shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto w = prepared(context);
            const auto g = convolutionGeometry(context, w, x.shape(), kernel, ceilMode);
            const auto planes = x.shape()[0] * x.shape()[1];
            // The geometry keeps no padding behind the input, but the average needs it to tell
            // declared padding from positions that ceil mode adds beyond it.
            std::vector<std::int64_t> after(g.rank);
            for (std::size_t d = 0; d < g.rank; ++d)
                after[d] = w.padding(d, g.input[d], kernel[d]).second;
            parallelRanges(context.pool(), planes, 1, [&](std::int64_t begin, std::int64_t end) {
                std::vector<std::int64_t> start(g.rank);
                for (auto plane = begin; plane < end; ++plane) {
                    const float* in = x.floats() + plane * g.inputCount;
                    float* out = context.output(0).floats() + plane * g.outputCount;
                    for (std::int64_t o = 0; o < g.outputCount; ++o) {
                        auto rest = o;
                        for (std::size_t d = g.rank; d-- > 0;) {
                            // Input coordinate of the window's first element, negative when the
                            // window begins in the front padding.
                            start[d] = (rest % g.output[d]) * w.strides[d] - g.before[d];
                            rest /= g.output[d];
                        }
                        // Negative infinity lets any finite element win the maximum; a window
                        // without a single input element returns it unchanged. Sums are gathered
                        // in double and rounded to float once, at the end.
                        double total = pooling == Pooling::maximum ? -std::numeric_limits<double>::infinity() : 0.0;
                        std::int64_t inside = 0;
                        std::int64_t padded = 0;
                        for (std::int64_t k = 0; k < g.kernelCount; ++k) {
                            auto tap = k;
                            std::int64_t source = 0;
                            bool within = true;
                            bool withinPadding = true;
                            for (std::size_t d = g.rank; d-- > 0;) {
                                const auto at = start[d] + tap % kernel[d];
                                tap /= kernel[d];
                                within = within && at >= 0 && at < g.input[d];
                                // Also true for input elements, so `padded` counts input plus
                                // declared padding. With size 6, kernel 3, stride 2 and ceil mode,
                                // the third window covers 4, 5 and 6; element 6 is in neither, so
                                // the divisor is 2, not 3.
                                withinPadding = withinPadding && at >= -g.before[d] && at < g.input[d] + after[d];
                            }
                            if (withinPadding) ++padded;
                            if (!within) continue;
                            // The loop above has divided `tap` down to zero, so it starts again
                            // from k to find the element's offset. This second pass runs only for
                            // elements inside the input, where the offset is valid.
                            tap = k;
                            std::int64_t scale = 1;
                            for (std::size_t d = g.rank; d-- > 0;) {
                                source += (start[d] + tap % kernel[d]) * scale;
                                tap /= kernel[d];
                                scale *= g.input[d];
                            }
                            const double v = in[source];
                            ++inside;
                            if (pooling == Pooling::maximum)
                                total = std::max(total, v);
                            else
                                total += pooling == Pooling::l2 ? v * v : v;
                        }
                        if (pooling == Pooling::average) {
                            // A window of 3 with one padded position and the values 4 and 8
                            // averages to 12 / 3 = 4, or to 12 / 2 = 6 when padding is excluded.
                            // Excluding can leave no elements at all, which gives 0 rather than a
                            // division by zero.
                            const auto count = exclude ? inside : padded;
                            total = count > 0 ? total / static_cast<double>(count) : 0.0;
                        } else if (pooling == Pooling::l2) {
                            // The root of the plain sum of squares, not divided by a count: 3 and
                            // 4 give 5.
                            total = std::sqrt(total);
                        }
                        out[o] = static_cast<float>(total);
                    }
                }
            });
        });
}

// Upsampling of the last two dimensions by scale factors.
std::unique_ptr<const OpKernel> upsampleKernel(OpBuilder& builder, bool bilinear) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto scaleHeight = builder.real("scale_factor_height", 1.0);
    const auto scaleWidth = builder.real("scale_factor_width", 1.0);
    bool alignCorners = false;
    bool halfPixel = false;
    if (bilinear) {
        alignCorners = builder.flag("align_corners", true);
        // Unless stated, half-pixel centres are the opposite of aligned corners. If both are set,
        // `source` tests aligned corners first and that setting decides.
        halfPixel = builder.flag("half_pixel_centers", !alignCorners);
    }
    // Written as !(x > 0) so that NaN is refused too, since each comparison with it is false.
    if (!(scaleHeight > 0) || !(scaleWidth > 0) || !std::isfinite(scaleHeight) || !std::isfinite(scaleWidth))
        builder.fail("takes scale factors that are not positive");
    // The input coordinate that output position i samples along a dimension of `in` → `out`.
    const auto source = [=](std::int64_t i, std::int64_t in, std::int64_t out) {
        // Maps the first and last outputs onto the first and last inputs: from 3 to 5 elements,
        // output 1 samples 1 · 2 / 4 = 0.5. A single output has no last one to align, so it takes
        // coordinate 0 and avoids dividing by zero.
        if (alignCorners)
            return out > 1 ? static_cast<double>(i) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
        // Taken from the actual sizes, not from the scale factor, and the two can differ after
        // rounding: 3 elements scaled by 1.5 become 4, a ratio of 0.75 rather than 0.667.
        const double ratio = static_cast<double>(in) / static_cast<double>(out);
        // From 2 to 4 elements with half-pixel centres, output 1 samples 1.5 · 0.5 - 0.5 = 0.25,
        // while output 0 gets -0.25, which the clamp below moves to 0.
        const double at = halfPixel ? (static_cast<double>(i) + 0.5) * ratio - 0.5 : static_cast<double>(i) * ratio;
        return std::clamp(at, 0.0, static_cast<double>(in - 1));
    };
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0});
            if (context.rank(0) < 3) context.fail("needs an input of rank 3 or more");
            auto shape = context.shape(0);
            const auto scaled = [](std::int64_t size, double scale) {
                // The small addend keeps a product that falls just short of a whole number from
                // losing an element: in doubles 100 · 0.29 is slightly below 29 and would be
                // floored to 28.
                return static_cast<std::int64_t>(std::floor(static_cast<double>(size) * scale + 1e-9));
            };
            // Has to precede the scaling, because converting a double beyond the integer range to
            // std::int64_t is undefined.
            if (static_cast<double>(shape.back()) * scaleWidth > 1e15 ||
                static_cast<double>(shape[shape.size() - 2]) * scaleHeight > 1e15)
                context.fail("would make too large a tensor");
            shape[shape.size() - 2] = scaled(shape[shape.size() - 2], scaleHeight);
            shape.back() = scaled(shape.back(), scaleWidth);
            context.setOutput(0, context.type(0), shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            auto& out = context.output(0);
            const auto H = x.shape()[x.rank() - 2];
            const auto W = x.shape()[x.rank() - 1];
            const auto OH = out.shape()[out.rank() - 2];
            const auto OW = out.shape()[out.rank() - 1];
            // All leading dimensions are folded into one count, so ranks above 4 work too. An
            // empty height or width gives zero planes, which avoids the division by zero and
            // leaves the loop without work; the output is empty then as well.
            const auto planes = H * W > 0 ? x.count() / (H * W) : 0;
            for (std::int64_t p = 0; p < planes; ++p) {
                const float* in = x.floats() + p * H * W;
                float* into = out.floats() + p * OH * OW;
                for (std::int64_t i = 0; i < OH; ++i) {
                    for (std::int64_t j = 0; j < OW; ++j) {
                        if (!bilinear) {
                            // Rounds i / scale down, so with a factor of 2 output row 5 copies
                            // input row 2. This uses the factor itself, unlike the bilinear
                            // branch, and the min guards against rounding reaching row H.
                            const auto si = std::min<std::int64_t>(
                                H - 1, static_cast<std::int64_t>(static_cast<double>(i) / scaleHeight));
                            const auto sj = std::min<std::int64_t>(
                                W - 1, static_cast<std::int64_t>(static_cast<double>(j) / scaleWidth));
                            into[i * OW + j] = in[si * W + sj];
                            continue;
                        }
                        const double y = source(i, H, OH);
                        const double xx = source(j, W, OW);
                        const auto y0 = static_cast<std::int64_t>(std::floor(y));
                        const auto x0 = static_cast<std::int64_t>(std::floor(xx));
                        // The neighbour after the last row is the last row again. There `fy` is 0,
                        // so the repeated row only prevents a read past the plane. The same holds
                        // for x1 and columns.
                        const auto y1 = std::min(y0 + 1, H - 1);
                        const auto x1 = std::min(x0 + 1, W - 1);
                        const double fy = y - static_cast<double>(y0);
                        const double fx = xx - static_cast<double>(x0);
                        // Blends along the width within both rows first, then along the height
                        // between the two results, in double until the final conversion.
                        const double top = in[y0 * W + x0] * (1 - fx) + in[y0 * W + x1] * fx;
                        const double bottom = in[y1 * W + x0] * (1 - fx) + in[y1 * W + x1] * fx;
                        into[i * OW + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
                    }
                }
            }
        },
        !bilinear);
}

} // namespace

// The only function here visible outside this source, as the rest sits in an unnamed namespace.
// The kinds of pooling and of upsampling share a builder function each, so small lambdas bind the
// extra argument the registry does not pass.
void registerConvolutionOps(OpRegistry& registry) {
    registry.addKernel("conv", convKernel);
    registry.addKernel("conv_transpose", convTransposeKernel);
    registry.addKernel("avg_pool", [](OpBuilder& builder) { return poolKernel(builder, Pooling::average); });
    registry.addKernel("max_pool", [](OpBuilder& builder) { return poolKernel(builder, Pooling::maximum); });
    registry.addKernel("l2_pool", [](OpBuilder& builder) { return poolKernel(builder, Pooling::l2); });
    registry.addKernel("upsample_nearest_neighbor", [](OpBuilder& builder) { return upsampleKernel(builder, false); });
    registry.addKernel("upsample_bilinear", [](OpBuilder& builder) { return upsampleKernel(builder, true); });
}

} // namespace platform::coreml::mlprogram::ops

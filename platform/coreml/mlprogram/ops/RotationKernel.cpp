/*
 * Rotates x by a cosine and a sine table in one pass over its last axis. Shaping refuses an x
 * without an even last axis and tables that lack that whole axis or do not broadcast to x. Running
 * relies on this: it walks the output's rows with the three inputs in step and hands whole runs to
 * the inner function, which works through them in chunks. No tensor is allocated for intermediate
 * results.
 */
#include "platform/coreml/mlprogram/ops/RotationKernel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/ops/Broadcast.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

#include <algorithm>
#include <span>

namespace platform::coreml::mlprogram::ops {
namespace {

// Elements of a run turned at a time, in a buffer on the stack.
constexpr std::int64_t turnChunk = 64;

// One run of `width` elements: result = x · cos + turned(x) · sin, rounded as the steps would.
void rotateRun(const float* in, const float* cosine, const float* sine, float* result, std::int64_t width,
               bool toHalf) {
    const auto half = width / 2;
    float turned[turnChunk];
    for (std::int64_t first = 0; first < width; first += turnChunk) {
        const auto count = std::min(turnChunk, width - first);
        for (std::int64_t j = 0; j < count; ++j) {
            const auto i = first + j;
            // For a width of 4, turned holds −in[2], −in[3], in[0], in[1], each times its sine.
            // The second half reads positions whose results are already written, so result must
            // not overlap in.
            turned[j] = (i < half ? -in[i + half] : in[i - half]) * sine[i];
            result[i] = in[i] * cosine[i];
        }
        const std::span<float> products{result + first, static_cast<std::size_t>(count)};
        if (toHalf) {
            accelerate::roundToHalf({turned, static_cast<std::size_t>(count)});
            accelerate::roundToHalf(products);
        }
        for (std::int64_t j = 0; j < count; ++j)
            products[static_cast<std::size_t>(j)] += turned[j];
        if (toHalf) accelerate::roundToHalf(products);
    }
}

} // namespace

void RotationKernel::inferShapes(ShapeContext& context) const {
    requireFloat(context, {0, 1, 2});
    const auto& x = context.shape(0);
    if (x.empty() || x.back() % 2 != 0) context.fail("turns a last axis of odd length");
    for (const std::size_t k : {1, 2}) {
        // Broadcasting alone would accept a last dimension of 1, but rotateRun reads width entries
        // of each table. For x of {2, 8, 64}, {8, 64} fits and {8, 1} is refused.
        const auto& table = context.shape(k);
        const auto joined = broadcastShapes(x, table);
        if (table.empty() || table.back() != x.back() || !joined || *joined != x)
            context.fail("takes a table that does not broadcast to " + describe(x));
    }
    context.setOutput(0, context.type(0), x);
}

void RotationKernel::run(RunContext& context) const {
    const auto& x = context.input(0);
    const auto& cosines = context.input(1);
    const auto& sines = context.input(2);
    auto& out = context.output(0);
    const auto width = x.shape().back();
    const bool toHalf = out.type() == MilElementType::fp16;
    // The tables hold x's last axis, so each row of the walk is whole runs, along which they
    // step with x.
    const Broadcast walk(out.shape(), {&x.shape(), &cosines.shape(), &sines.shape()});
    walk.forAllRows(
        context.pool(),
        [&](std::int64_t o, const auto& offsets, std::int64_t length) {
            for (std::int64_t run = 0; run < length; run += width)
                rotateRun(x.floats() + offsets[0] + run, cosines.floats() + offsets[1] + run,
                          sines.floats() + offsets[2] + run, out.floats() + o + run, width, toHalf);
        },
        width);
}

} // namespace platform::coreml::mlprogram::ops

#include "platform/coreml/mlprogram/ops/RotationKernel.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

#include <algorithm>
#include <vector>

namespace platform::coreml::mlprogram::ops {
namespace {

// The element strides of a table of `shape`, broadcast to each leading dimension of `full` (its
// dimensions before the last): 0 where the table has size 1 there or lacks the dimension.
std::vector<std::int64_t> leadingStrides(const MilShape& shape, const MilShape& full) {
    const auto rank = full.size() - 1;
    std::vector<std::int64_t> strides(rank, 0);
    std::int64_t stride = shape.back();
    for (std::size_t d = rank, t = shape.size() - 1; d-- > 0 && t-- > 0;) {
        if (shape[t] != 1) strides[d] = stride;
        stride *= shape[t];
    }
    return strides;
}

} // namespace

void RotationKernel::inferShapes(ShapeContext& context) const {
    requireFloat(context, {0, 1, 2});
    const auto& x = context.shape(0);
    if (x.empty() || x.back() % 2 != 0) context.fail("turns a last axis of odd length");
    for (const std::size_t k : {1, 2}) {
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
    const auto& shape = x.shape();
    const auto width = shape.back(), half = width / 2;
    const auto runs = x.count() / width;
    const auto cosineStrides = leadingStrides(cosines.shape(), shape);
    const auto sineStrides = leadingStrides(sines.shape(), shape);
    const bool toHalf = out.type() == MilElementType::fp16;
    constexpr std::int64_t rotationGrain = 1 << 14; // elements of a part
    parallelRanges(context.pool(), runs, std::max<std::int64_t>(1, rotationGrain / width),
                   [&](std::int64_t begin, std::int64_t end) {
                       // The leading index of run `begin`, then counted up run by run.
                       std::vector<std::int64_t> index(shape.size() - 1, 0);
                       std::int64_t c = 0, s = 0;
                       for (std::size_t d = index.size(), rest = static_cast<std::size_t>(begin); d-- > 0;) {
                           index[d] = static_cast<std::int64_t>(rest) % shape[d];
                           rest /= static_cast<std::size_t>(shape[d]);
                           c += index[d] * cosineStrides[d];
                           s += index[d] * sineStrides[d];
                       }
                       std::vector<float> turned(static_cast<std::size_t>(width));
                       for (auto run = begin; run < end; ++run) {
                           const float* in = x.floats() + run * width;
                           const float* cosine = cosines.floats() + c;
                           const float* sine = sines.floats() + s;
                           float* result = out.floats() + run * width;
                           for (std::int64_t i = 0; i < half; ++i) {
                               turned[static_cast<std::size_t>(i)] = -in[i + half] * sine[i];
                               turned[static_cast<std::size_t>(i + half)] = in[i] * sine[i + half];
                           }
                           for (std::int64_t i = 0; i < width; ++i)
                               result[i] = in[i] * cosine[i];
                           if (toHalf) {
                               accelerate::roundToHalf(turned);
                               accelerate::roundToHalf({result, static_cast<std::size_t>(width)});
                           }
                           for (std::int64_t i = 0; i < width; ++i)
                               result[i] += turned[static_cast<std::size_t>(i)];
                           if (toHalf) accelerate::roundToHalf({result, static_cast<std::size_t>(width)});
                           for (std::size_t d = index.size(); d-- > 0;) {
                               c += cosineStrides[d];
                               s += sineStrides[d];
                               if (++index[d] < shape[d]) break;
                               c -= cosineStrides[d] * shape[d];
                               s -= sineStrides[d] * shape[d];
                               index[d] = 0;
                           }
                       }
                   });
}

} // namespace platform::coreml::mlprogram::ops

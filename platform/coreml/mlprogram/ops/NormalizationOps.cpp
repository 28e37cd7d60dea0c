// Normalisations: layer, batch, instance and L2 norm.
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform::coreml::mlprogram::ops {
namespace {

// Builds the kernels for layer, batch, instance and L2 normalisation and registers them by
// operation name. Each builder reads its parameters once and copies them into two lambdas: the
// first checks the shapes and declares the output, the second does the arithmetic. Layer and
// instance norm share normalizeRow, which needs its values side by side, so layer norm may first
// permute the input into scratch memory. Batch and instance norm share one builder and differ only
// in where the mean and variance come from.
constexpr std::int64_t normalizationGrain = 1 << 14;

// Normalises each row of `length` values in place: (v − mean) / √(biased variance + ε).
void normalizeRow(float* row, std::int64_t length, float epsilon) {
    // Both sums are kept in double so that long rows lose little precision. For the row 1, 3 and a
    // tiny ε the mean is 2, the squares add up to 2, the variance is 1 and the row becomes about
    // −1, 1.
    double sum = 0;
    for (std::int64_t i = 0; i < length; ++i)
        sum += row[i];
    // The length test avoids 0 / 0 for an empty row, for which no loop here runs.
    const double mean = length > 0 ? sum / static_cast<double>(length) : 0;
    double squares = 0;
    for (std::int64_t i = 0; i < length; ++i)
        squares += (row[i] - mean) * (row[i] - mean);
    const double variance = length > 0 ? squares / static_cast<double>(length) : 0;
    // A constant row has variance 0; a positive ε keeps the divisor above zero, so such a row ends
    // at about 0 instead of NaN.
    const auto scale = static_cast<float>(1.0 / std::sqrt(variance + epsilon));
    const auto centre = static_cast<float>(mean);
    for (std::int64_t i = 0; i < length; ++i)
        row[i] = (row[i] - centre) * scale;
}

// Fails unless an optional per-channel parameter has `count` values.
void requireVector(const ShapeContext& context, std::optional<std::size_t> k, std::int64_t count, const char* what) {
    // An absent parameter passes. Only the number of values is compared, so a shape such as [1, C]
    // is accepted as well as [C].
    if (k && elementCount(context.shape(*k), INT64_MAX) != count)
        context.fail(std::string("needs ") + what + " with " + std::to_string(count) + " values");
}

// Brings the normalised axes to the end, normalises each resulting row, applies gamma and beta
// element by element and moves the axes back. An absent axes list is kept apart from an empty one:
// absent means every axis.
std::unique_ptr<const OpKernel> layerNormKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    std::optional<std::vector<std::int64_t>> axes;
    if (builder.has("axes")) axes = builder.integers("axes");
    const auto gamma = builder.optionalInput("gamma");
    const auto beta = builder.optionalInput("beta");
    const auto epsilon = static_cast<float>(builder.real("epsilon", 1e-5));
    // The normalised axes in the order given (gamma and beta are laid out in that order).
    const auto normalized = [axes](const auto& context, std::size_t rank) {
        // Both kernel lambdas hold a copy of this one, so the checks and the run resolve the axes
        // in the same way.
        std::vector<std::size_t> list;
        if (!axes) {
            list.resize(rank);
            std::iota(list.begin(), list.end(), 0);
        } else {
            for (const auto axis : *axes)
                list.push_back(normalizedAxis(context, axis, rank));
        }
        return list;
    };
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0});
            const auto list = normalized(context, context.rank(0));
            // Repeats are looked for in a sorted copy, because the list itself must keep its given
            // order for the block shape below.
            auto sorted = list;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) context.fail("takes an axis twice");
            // For x of shape [2, 3, 4] and axes 2, 1 the block is [4, 3], and gamma and beta must
            // have exactly that shape: a plain count would let a transposed gamma through.
            MilShape block;
            for (const auto d : list)
                block.push_back(context.shape(0)[d]);
            for (const auto k : {gamma, beta}) {
                if (k && context.shape(*k) != block)
                    context.fail("needs gamma and beta of shape " + describe(block) + ", not " +
                                 describe(context.shape(*k)));
            }
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto list = normalized(context, x.rank());
            // Kept axes come first in ascending order, then the normalised ones as given, so that
            // one block to normalise is one contiguous row. For shape [2, 3, 4] and axis 1 the
            // order is 0, 2, 1, with 8 rows of 3 values.
            std::vector<std::size_t> order;
            for (std::size_t d = 0; d < x.rank(); ++d) {
                if (std::find(list.begin(), list.end(), d) == list.end()) order.push_back(d);
            }
            order.insert(order.end(), list.begin(), list.end());
            // No permutation is needed when each axis larger than 1 already sits at its own index,
            // since the elements then keep their places in memory.
            bool inPlace = true;
            for (std::size_t i = 0; i < order.size(); ++i)
                inPlace = inPlace && (order[i] == i || x.shape()[order[i]] == 1);
            std::int64_t length = 1;
            for (const auto d : list)
                length *= x.shape()[d];
            // A zero-sized normalised axis would otherwise divide by zero; with no rows nothing is
            // computed.
            const auto rows = length > 0 ? x.count() / length : 0;
            float* out = context.output(0).floats();
            // Rows are normalised directly in the output when the layout allows it, and otherwise
            // in scratch memory that is permuted into the output at the end.
            float* work = out;
            MilShape permuted;
            for (const auto d : order)
                permuted.push_back(x.shape()[d]);
            if (!inPlace) {
                work = context.scratch().allocate<float>(static_cast<std::size_t>(x.count()));
                permute(context.pool(), x.floats(), x.shape(), order, work);
            }
            const float* g = gamma ? context.input(*gamma).floats() : nullptr;
            const float* b = beta ? context.input(*beta).floats() : nullptr;
            // Parts are sized by values rather than rows: rows of 512 values give 16384 / 512 = 32
            // rows, and rows longer than the grain still give 1.
            parallelRanges(context.pool(), rows,
                           std::max<std::int64_t>(1, normalizationGrain / std::max<std::int64_t>(length, 1)),
                           [&](std::int64_t begin, std::int64_t end) {
                               for (auto r = begin; r < end; ++r) {
                                   float* row = work + r * length;
                                   // normalizeRow overwrites its row, so the input is copied
                                   // first. On the other path the permutation has already made the
                                   // copy.
                                   if (inPlace) std::copy_n(x.floats() + r * length, length, row);
                                   normalizeRow(row, length, epsilon);
                                   // Position i in the row matches position i in gamma and beta
                                   // because both follow the given axis order.
                                   for (std::int64_t i = 0; i < length; ++i)
                                       row[i] = row[i] * (g ? g[i] : 1.0f) + (b ? b[i] : 0.0f);
                               }
                           });
            if (!inPlace) {
                // The inverse sends each axis back to its old place: order 1, 2, 0 has the inverse
                // 2, 0, 1.
                std::vector<std::size_t> inverse(order.size());
                for (std::size_t i = 0; i < order.size(); ++i)
                    inverse[order[i]] = i;
                permute(context.pool(), work, permuted, inverse, out);
            }
        });
}

// batch_norm and instance_norm: per channel (axis 1) of [N, C, *D].
std::unique_ptr<const OpKernel> channelNormKernel(OpBuilder& builder, bool instance) {
    builder.requireOutputs(1);
    builder.input("x");
    std::optional<std::size_t> mean;
    std::optional<std::size_t> variance;
    // For instance norm both positions stay empty, which requireVector accepts and the run never
    // dereferences.
    if (!instance) {
        mean = builder.input("mean");
        variance = builder.input("variance");
    }
    const auto gamma = builder.optionalInput("gamma");
    const auto beta = builder.optionalInput("beta");
    const auto epsilon = static_cast<float>(builder.real("epsilon", 1e-5));
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0});
            // Instance norm needs at least one dimension after the channels to take its statistics
            // over. Batch norm brings its own statistics and so also works on [N, C].
            if (context.rank(0) < (instance ? 3u : 2u)) context.fail("needs an input of shape [N, C, ...]");
            const auto channels = context.shape(0)[1];
            requireVector(context, mean, channels, "a mean");
            requireVector(context, variance, channels, "a variance");
            requireVector(context, gamma, channels, "gamma");
            requireVector(context, beta, channels, "beta");
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const AxisSplit split(x.shape(), 1);
            const float* in = x.floats();
            float* out = context.output(0).floats();
            const float* g = gamma ? context.input(*gamma).floats() : nullptr;
            const float* b = beta ? context.input(*beta).floats() : nullptr;
            // One plane is the run of values of one channel in one sample. An input of [2, 3, 4,
            // 5] has 6 planes of 20 values, and plane 4 is channel 4 % 3 = 1 of sample 1.
            const auto planes = split.outer * split.length;
            parallelRanges(context.pool(), planes,
                           std::max<std::int64_t>(1, normalizationGrain / std::max<std::int64_t>(split.inner, 1)),
                           [&](std::int64_t begin, std::int64_t end) {
                               for (auto plane = begin; plane < end; ++plane) {
                                   const auto c = plane % split.length;
                                   const float* from = in + plane * split.inner;
                                   float* into = out + plane * split.inner;
                                   std::copy_n(from, split.inner, into);
                                   if (instance) {
                                       normalizeRow(into, split.inner, epsilon);
                                   } else {
                                       // The given statistics are indexed by channel, so all
                                       // samples share them; ε is added before the root, as in
                                       // normalizeRow.
                                       const float m = context.input(*mean).floats()[c];
                                       const float s = 1.0f / std::sqrt(context.input(*variance).floats()[c] + epsilon);
                                       for (std::int64_t i = 0; i < split.inner; ++i)
                                           into[i] = (into[i] - m) * s;
                                   }
                                   // Without gamma and beta the factor 1 and the offset 0 leave
                                   // the normalised values as they are.
                                   const float scale = g ? g[c] : 1.0f;
                                   const float shift = b ? b[c] : 0.0f;
                                   for (std::int64_t i = 0; i < split.inner; ++i)
                                       into[i] = into[i] * scale + shift;
                               }
                           });
        });
}

// x / √(Σx² + ε) over the last three dimensions.
std::unique_ptr<const OpKernel> l2NormKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto epsilon = builder.real("epsilon", 1e-6);
    return makeKernel(
        [](ShapeContext& context) {
            requireFloat(context, {0});
            // The run indexes the last three dimensions without a check of its own, so it relies
            // on this one.
            if (context.rank(0) < 3) context.fail("needs an input of rank 3 or more");
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [epsilon](RunContext& context) {
            const auto& x = context.input(0);
            const auto& shape = x.shape();
            // Everything before the last three dimensions counts as rows: [2, 3, 4, 5] gives 2
            // rows of 60 values.
            const auto length = shape[shape.size() - 1] * shape[shape.size() - 2] * shape[shape.size() - 3];
            const auto rows = length > 0 ? x.count() / length : 0;
            for (std::int64_t r = 0; r < rows; ++r) {
                const float* from = x.floats() + r * length;
                float* into = context.output(0).floats() + r * length;
                // Squares are taken in double, where even the square of the largest float fits.
                double squares = 0;
                for (std::int64_t i = 0; i < length; ++i)
                    squares += double(from[i]) * from[i];
                // The row 3, 4 has the sum 25 and the scale of about 0.2, giving 0.6, 0.8. A row
                // of zeros stays zero as long as ε is positive.
                const auto scale = static_cast<float>(1.0 / std::sqrt(squares + epsilon));
                for (std::int64_t i = 0; i < length; ++i)
                    into[i] = from[i] * scale;
            }
        });
}

} // namespace

void registerNormalizationOps(OpRegistry& registry) {
    registry.addKernel("layer_norm", layerNormKernel);
    // The flag picks the variant of the shared builder: false reads the mean and variance as
    // inputs, true computes them per plane.
    registry.addKernel("batch_norm", [](OpBuilder& builder) { return channelNormKernel(builder, false); });
    registry.addKernel("instance_norm", [](OpBuilder& builder) { return channelNormKernel(builder, true); });
    registry.addKernel("l2_norm", l2NormKernel);
}

} // namespace platform::coreml::mlprogram::ops

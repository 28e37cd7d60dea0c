// Gathers and scatters along an axis, along every position of an axis, and over leading dims.
// Every index is checked while running: one outside its dimension fails the prediction.
// Opsets up to iOS 16 count negative indices from the end; later ones refuse them.
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <algorithm>
#include <cmath>

namespace platform::coreml::mlprogram::ops {
namespace {

// An index checked against a dimension of `size`.
std::int64_t checkedIndex(const RunContext& context, std::int64_t index, std::int64_t size, bool negativeAllowed) {
    // With size 5, index -2 becomes 3, while -6 is below -size, stays negative and fails the next
    // test. For a dimension of size 0 no index passes.
    if (negativeAllowed && index < 0 && index >= -size) index += size;
    if (index < 0 || index >= size)
        context.fail("takes the index " + std::to_string(index) + " for a dimension of size " + std::to_string(size));
    return index;
}

// Runs in the shape step, so a kernel's run step can read `indices.ints()` without looking at the
// type again.
void requireIndices(const ShapeContext& context, std::size_t k) {
    if (!isInteger(context.type(k))) context.fail("needs integer indices, not " + typeName(context.type(k)));
}

// Copies `count` elements from position `from` of `x` (any storage) to float or int32 `into`.
template <class T> void copyElements(const MilTensor& x, std::int64_t from, std::int64_t count, T* into) {
    // Compressed data has no plain element array to point into, so the wanted range is expanded
    // straight into the target. Gather asks for one slice at a time, which keeps a large table
    // from being expanded whole.
    if (x.storage() == MilTensor::Storage::compressed) {
        if constexpr (std::is_same_v<T, float>) {
            x.compressedWeight().expand(from, count, into);
        } else {
            // `expand` writes floats, so other element types go through a temporary buffer and a
            // cast that drops any fraction.
            std::vector<float> values(static_cast<std::size_t>(count));
            x.compressedWeight().expand(from, count, values.data());
            std::transform(values.begin(), values.end(), into, [](float v) { return static_cast<T>(v); });
        }
        return;
    }
    if (x.storage() == MilTensor::Storage::float16) {
        if constexpr (std::is_same_v<T, float>)
            accelerate::convertHalfToFloat({x.halves() + from, static_cast<std::size_t>(count)},
                                           {into, static_cast<std::size_t>(count)});
        return;
    }
    std::copy_n(elementsOf<T>(x) + from, count, into);
}

// Replaces the axis of x with the index dims that follow the batch dims. For x [4,5,6], axis 1 and
// indices [2,3], the output is [4,2,3,6]. With batch_dims 1, x [2,5,6] and indices [2,3] give
// [2,3,6], as each batch of x uses its own row of indices.
std::unique_ptr<const OpKernel> gatherKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto x = builder.input("x");
    builder.acceptHalfStorage(x); // embedding tables stay in half precision, or compressed
    builder.acceptCompressedStorage(x);
    builder.input("indices");
    const auto axis = builder.integer("axis", 0);
    const auto batchDims = builder.integer("batch_dims", 0);
    builder.ignore("validate_indices"); // indices are always checked
    const bool negative = builder.opset() < 17;
    return makeKernel(
        [=](ShapeContext& context) {
            requireIndices(context, 1);
            const auto& shape = context.shape(0);
            const auto& indices = context.shape(1);
            const auto d = normalizedAxis(context, axis, shape.size());
            // A negative batch_dims counts from the rank of the indices: -1 with rank 2 gives 1.
            // If the sum is still negative, the cast turns it into a huge value, which the `b > d`
            // test below refuses.
            const auto b = static_cast<std::size_t>(
                batchDims < 0 ? batchDims + static_cast<std::int64_t>(indices.size()) : batchDims);
            // Batch dims must lie before the axis and have equal sizes in both tensors. The two
            // bounds come first because `std::equal` would otherwise read past the end of a shape.
            if (b > d || b > indices.size() ||
                !std::equal(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(b), indices.begin()))
                context.fail("takes batch dims that x and the indices do not share");
            MilShape out(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(d));
            out.insert(out.end(), indices.begin() + static_cast<std::ptrdiff_t>(b), indices.end());
            out.insert(out.end(), shape.begin() + static_cast<std::ptrdiff_t>(d) + 1, shape.end());
            context.setOutput(0, context.type(0), out);
        },
        [=](RunContext& context) {
            const auto& data = context.input(0);
            const auto& indices = context.input(1);
            const auto& shape = data.shape();
            const auto d = axisOf(axis, shape.size());
            // Worked out again from the captured attribute, by the same rule as in the shape step,
            // which has already refused values out of range.
            const auto b = static_cast<std::size_t>(
                batchDims < 0 ? batchDims + static_cast<std::int64_t>(indices.rank()) : batchDims);
            // x is seen as [batches, outer, length, inner]. With x [2,3,5,6], axis 2 and one batch
            // dim, that is 2, 3, 5 and 6.
            std::int64_t batches = 1, outer = 1, inner = 1;
            for (std::size_t i = 0; i < shape.size(); ++i) {
                if (i < b)
                    batches *= shape[i];
                else if (i < d)
                    outer *= shape[i];
                else if (i > d)
                    inner *= shape[i];
            }
            const auto length = shape[d];
            // The number of indices in one batch. An empty batch dim makes `batches` 0, so the
            // test avoids a division by zero, and the loops below then do nothing.
            const auto picks = batches > 0 ? indices.count() / batches : 0;
            auto& out = context.output(0);
            // The tag's type is the element type of the output, so one generic body serves the
            // different storages.
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                T* into = elementsOf<T>(out);
                for (std::int64_t batch = 0; batch < batches; ++batch) {
                    for (std::int64_t o = 0; o < outer; ++o) {
                        // The picks of a batch are the same for each `o`, so they are read and
                        // checked again for each outer position.
                        for (std::int64_t p = 0; p < picks; ++p) {
                            const auto index =
                                checkedIndex(context, indices.ints()[batch * picks + p], length, negative);
                            // Both offsets count whole slices of `inner` elements. For x [2,5,6],
                            // axis 1, one batch dim and 3 picks, batch 1 with p 2 and index 4
                            // reads from (1*5+4)*6 = 54 and writes at (1*3+2)*6 = 30.
                            copyElements(data, ((batch * outer + o) * length + index) * inner, inner,
                                         into + ((batch * outer + o) * picks + p) * inner);
                        }
                    }
                }
            });
        },
        true);
}

// Picks single elements instead of slices: an output element keeps its own coordinates except on
// the axis, where the index replaces it. The output therefore has the shape of the indices. Unlike
// gather, this kernel declares no half or compressed storage for x and reads its elements
// directly.
std::unique_ptr<const OpKernel> gatherAlongAxisKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("indices");
    const auto axis = builder.integer("axis", 0);
    builder.ignore("validate_indices");
    const bool negative = builder.opset() < 17;
    return makeKernel(
        [axis](ShapeContext& context) {
            requireIndices(context, 1);
            const auto& shape = context.shape(0);
            const auto& indices = context.shape(1);
            const auto d = normalizedAxis(context, axis, shape.size());
            // The ranks are compared first, which keeps `indices[i]` in bounds in the loop. Only
            // the axis may differ in size, since the number of picks along it is free.
            bool fits = indices.size() == shape.size();
            for (std::size_t i = 0; fits && i < shape.size(); ++i)
                fits = i == d || indices[i] == shape[i];
            if (!fits)
                context.fail("takes indices of shape " + describe(indices) + " for x of shape " + describe(shape));
            context.setOutput(0, context.type(0), indices);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& indices = context.input(1);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit in(x.shape(), d);
            const AxisSplit picks(indices.shape(), d);
            auto& out = context.output(0);
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* from = elementsOf<T>(x);
                T* into = elementsOf<T>(out);
                // The flat position i is split into the part before the axis (o) and the part
                // after it (r). For indices [2,3,4], axis 1 and x [2,5,4], i = 17 gives o = 17/12
                // = 1 and r = 17%4 = 1, so index 4 reads element (1*5+4)*4+1 = 37. Empty indices
                // skip the loop, so neither divisor is zero inside it.
                for (std::int64_t i = 0; i < indices.count(); ++i) {
                    const auto o = i / (picks.length * picks.inner);
                    const auto r = i % picks.inner;
                    const auto index = checkedIndex(context, indices.ints()[i], in.length, negative);
                    into[i] = from[(o * in.length + index) * in.inner + r];
                }
            });
        },
        true);
}

// The element offset of the first `levels` dims of `shape` that an index tuple picks, per tuple.
std::int64_t tupleOffset(const RunContext& context, const std::int32_t* tuple, std::int64_t levels,
                         const MilShape& shape, std::size_t firstDim, bool negative) {
    std::int64_t offset = 0;
    // Row-major folding: each step scales the offset so far by the next dimension and adds the
    // index. For dims [3,4] the tuple (2,1) gives 2, then 2*4+1 = 9. The caller multiplies by the
    // size of the remaining dims to get an element position.
    for (std::int64_t l = 0; l < levels; ++l) {
        const auto size = shape[firstDim + static_cast<std::size_t>(l)];
        offset = offset * size + checkedIndex(context, tuple[l], size, negative);
    }
    return offset;
}

// The last dim of the indices holds tuples that address the dims of x right after the batch dims,
// and each tuple fetches the block of dims left over. For x [3,4,5] and indices [7,2], the output
// is [7,5].
std::unique_ptr<const OpKernel> gatherNdKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("indices");
    const auto batchDims = builder.integer("batch_dims", 0);
    builder.ignore("validate_indices");
    const bool negative = builder.opset() < 17;
    return makeKernel(
        [batchDims](ShapeContext& context) {
            requireIndices(context, 1);
            const auto& shape = context.shape(0);
            const auto& indices = context.shape(1);
            // The emptiness test must stay first, as `back()` needs a last dim. Batch dims must
            // leave that last dim out, and the batch dims plus the tuple length must fit in the
            // rank of x, which also keeps the iterators below in range.
            if (indices.empty() || batchDims < 0 || static_cast<std::size_t>(batchDims) >= indices.size() ||
                indices.back() + batchDims > static_cast<std::int64_t>(shape.size()) ||
                !std::equal(shape.begin(), shape.begin() + batchDims, indices.begin()))
                context.fail("takes indices of shape " + describe(indices) + " for x of shape " + describe(shape));
            MilShape out(indices.begin(), indices.end() - 1);
            out.insert(out.end(), shape.begin() + batchDims + indices.back(), shape.end());
            context.setOutput(0, context.type(0), out);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& indices = context.input(1);
            const auto levels = indices.shape().back();
            const auto b = static_cast<std::size_t>(batchDims);
            // x is seen as [batches, picked, inner], where `picked` covers the dims that a tuple
            // addresses.
            std::int64_t batches = 1, picked = 1, inner = 1;
            for (std::size_t i = 0; i < x.rank(); ++i) {
                if (i < b)
                    batches *= x.shape()[i];
                else if (i < b + static_cast<std::size_t>(levels))
                    picked *= x.shape()[i];
                else
                    inner *= x.shape()[i];
            }
            const auto tuples = levels > 0 ? indices.count() / levels : 0;
            const auto perBatch = batches > 0 ? tuples / batches : 0;
            auto& out = context.output(0);
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* from = elementsOf<T>(x);
                T* into = elementsOf<T>(out);
                for (std::int64_t t = 0; t < tuples; ++t) {
                    // Tuples lie in row-major order with the batch dims first, so division finds
                    // the batch. Indices [2,3,1] hold 6 tuples, 3 per batch, and t = 4 belongs to
                    // batch 1.
                    const auto batch = perBatch > 0 ? t / perBatch : 0;
                    const auto at = tupleOffset(context, indices.ints() + t * levels, levels, x.shape(), b, negative);
                    // Continuing with x [2,4,5], batch 1 and the tuple (3) read 5 elements from
                    // (1*4+3)*5 = 35, and t = 4 writes them at 20.
                    std::copy_n(from + (batch * picked + at) * inner, inner, into + t * inner);
                }
            });
        },
        true);
}

// How an update merges with the element already in the output.
enum class ScatterMode : std::uint8_t { update, add, sub, mul, div, max, min };

// An absent mode means add. The function has no return after the last line, so it relies on `fail`
// not coming back.
ScatterMode scatterModeOf(OpBuilder& builder) {
    const auto mode = builder.text("mode", std::string("add"));
    if (mode == "update") return ScatterMode::update;
    if (mode == "add") return ScatterMode::add;
    if (mode == "sub") return ScatterMode::sub;
    if (mode == "mul") return ScatterMode::mul;
    if (mode == "div") return ScatterMode::div;
    if (mode == "max") return ScatterMode::max;
    if (mode == "min") return ScatterMode::min;
    builder.fail("takes the unknown mode " + mode);
}

template <class T> void combine(ScatterMode mode, T& into, T value) {
    switch (mode) {
    case ScatterMode::update: into = value; break;
    case ScatterMode::add: into += value; break;
    case ScatterMode::sub: into -= value; break;
    case ScatterMode::mul: into *= value; break;
    // Integer division by zero is undefined in C++, so a zero divisor stores 0 instead. Floats
    // divide as usual and give infinity or NaN.
    case ScatterMode::div:
        if constexpr (std::is_floating_point_v<T>)
            into /= value;
        else
            into = value == 0 ? 0 : into / value;
        break;
    // The argument order matters for NaN: `std::max` and `std::min` return their first argument
    // when the comparison is false, so a NaN update leaves the element as it was, and a NaN
    // element stays.
    case ScatterMode::max: into = std::max(into, value); break;
    case ScatterMode::min: into = std::min(into, value); break;
    }
}

// What an index addresses: a whole slice along the axis, one element per update element, or
// through a tuple a block under the leading dims.
enum class ScatterKind : std::uint8_t { alongAxis, everyPosition, leadingDims };

// Copies the data to the output and merges the updates into it one after another. Repeated indices
// depend on that order: for data [1,1,1], indices [2,2] and updates [5,7], add leaves 13 in the
// last element and update leaves 7. Splitting the merge loops over threads would need care for
// such repeats.
std::unique_ptr<const OpKernel> scatterKernel(OpBuilder& builder, ScatterKind kind) {
    builder.requireOutputs(1);
    builder.input("data");
    builder.input("indices");
    builder.input("updates");
    // Index tuples start at dim 0, so that kind reads no axis attribute.
    const auto axis = kind == ScatterKind::leadingDims ? 0 : builder.integer("axis", 0);
    const auto mode = scatterModeOf(builder);
    builder.ignore("validate_indices");
    const bool negative = builder.opset() < 17;
    return makeKernel(
        [=](ShapeContext& context) {
            requireIndices(context, 1);
            const auto& data = context.shape(0);
            const auto& indices = context.shape(1);
            MilShape expected;
            // The updates take the shape that gather would give for the same axis without batch
            // dims: data [4,5,6], axis 1 and indices [3] need updates [4,3,6].
            if (kind == ScatterKind::alongAxis) {
                const auto d = normalizedAxis(context, axis, data.size());
                expected.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(d));
                expected.insert(expected.end(), indices.begin(), indices.end());
                expected.insert(expected.end(), data.begin() + static_cast<std::ptrdiff_t>(d) + 1, data.end());
            } else if (kind == ScatterKind::everyPosition) {
                // The result is dropped because the call is here for its check. `axisOf` below
                // gets no context, so it could not report a bad axis through one.
                normalizedAxis(context, axis, data.size());
                expected = indices;
                bool fits = indices.size() == data.size();
                const auto d = axisOf(axis, data.size());
                for (std::size_t i = 0; fits && i < data.size(); ++i)
                    fits = i == d || indices[i] == data[i];
                if (!fits)
                    context.fail("takes indices of shape " + describe(indices) + " for data of shape " +
                                 describe(data));
            } else {
                // A tuple may address all dims of the data, in which case each one updates a
                // single element. The emptiness test guards `back()`.
                if (indices.empty() || indices.back() > static_cast<std::int64_t>(data.size()))
                    context.fail("takes index tuples longer than the data's rank");
                expected.assign(indices.begin(), indices.end() - 1);
                expected.insert(expected.end(), data.begin() + indices.back(), data.end());
            }
            if (context.shape(2) != expected) context.fail("needs updates of shape " + describe(expected));
            // Compares the storage used for computing rather than the declared types, because the
            // run step reads both tensors through the same T.
            if (MilTensor::computingStorage(context.type(0)) != MilTensor::computingStorage(context.type(2)))
                context.fail("takes updates of another type than its data");
            context.setOutput(0, context.type(0), data);
        },
        [=](RunContext& context) {
            const auto& data = context.input(0);
            const auto& indices = context.input(1);
            const auto& updates = context.input(2);
            auto& out = context.output(0);
            // Must come before any merge: elements that no index picks keep these values, and the
            // modes other than update read them.
            copyTensor(context.pool(), data, out);
            const auto d = axisOf(axis, data.rank());
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                T* into = elementsOf<T>(out);
                const T* from = elementsOf<T>(updates);
                if (kind == ScatterKind::leadingDims) {
                    const auto levels = indices.shape().back();
                    const auto tuples = levels > 0 ? indices.count() / levels : 0;
                    std::int64_t inner = 1;
                    for (std::size_t i = static_cast<std::size_t>(levels); i < data.rank(); ++i)
                        inner *= data.shape()[i];
                    // For data [3,4,5] and tuples of 2, `inner` is 5. The tuple (2,1) gives `at` =
                    // 9, so its 5 updates merge into elements 45 to 49.
                    for (std::int64_t t = 0; t < tuples; ++t) {
                        const auto at =
                            tupleOffset(context, indices.ints() + t * levels, levels, data.shape(), 0, negative);
                        for (std::int64_t i = 0; i < inner; ++i)
                            combine(mode, into[at * inner + i], from[t * inner + i]);
                    }
                    return;
                }
                const AxisSplit target(data.shape(), d);
                if (kind == ScatterKind::everyPosition) {
                    const AxisSplit picks(indices.shape(), d);
                    // The mirror of the loop in gatherAlongAxisKernel: i is split the same way,
                    // but the computed position is written and i is read. The split uses the shape
                    // of the indices, as their axis may be shorter or longer than that of the
                    // data.
                    for (std::int64_t i = 0; i < indices.count(); ++i) {
                        const auto o = i / (picks.length * picks.inner);
                        const auto r = i % picks.inner;
                        const auto index = checkedIndex(context, indices.ints()[i], target.length, negative);
                        combine(mode, into[(o * target.length + index) * target.inner + r], from[i]);
                    }
                    return;
                }
                // The indices count as one flat list whatever their rank, and the whole list
                // applies to each outer position.
                const auto picks = indices.count();
                for (std::int64_t o = 0; o < target.outer; ++o) {
                    for (std::int64_t p = 0; p < picks; ++p) {
                        const auto index = checkedIndex(context, indices.ints()[p], target.length, negative);
                        // For data [4,5,6], axis 1 and 3 picks, o = 1, p = 2 and index 4 merge
                        // updates from (1*3+2)*6 = 30 on into elements from (1*5+4)*6 = 54 on.
                        for (std::int64_t i = 0; i < target.inner; ++i)
                            combine(mode, into[(o * target.length + index) * target.inner + i],
                                    from[(o * picks + p) * target.inner + i]);
                    }
                }
            });
        });
}

} // namespace

// The three scatter ops share one builder, and small lambdas without captures fix the kind for
// each.
void registerIndexingOps(OpRegistry& registry) {
    registry.addKernel("gather", gatherKernel);
    registry.addKernel("gather_along_axis", gatherAlongAxisKernel);
    registry.addKernel("gather_nd", gatherNdKernel);
    registry.addKernel("scatter", [](OpBuilder& builder) { return scatterKernel(builder, ScatterKind::alongAxis); });
    registry.addKernel("scatter_along_axis",
                       [](OpBuilder& builder) { return scatterKernel(builder, ScatterKind::everyPosition); });
    registry.addKernel("scatter_nd",
                       [](OpBuilder& builder) { return scatterKernel(builder, ScatterKind::leadingDims); });
}

} // namespace platform::coreml::mlprogram::ops

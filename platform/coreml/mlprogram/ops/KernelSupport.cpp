/*
 * Shared groundwork for op kernels: shape arithmetic, splitting work over a thread pool, float
 * views of tensors in other storages, permutation and type checks. Larger copies and pooled
 * permutations go through parallelRanges, which hands out disjoint ranges, so the parts write
 * without locks. The float helpers return a pointer into the tensor when it already holds float32
 * and fill the caller's buffer otherwise, so callers must use the returned pointer and keep both
 * alive.
 */
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/CompressedWeight.hpp"

#include <algorithm>
#include <cstring>

namespace platform::coreml::mlprogram::ops {

// Shape [2,3,4,5] with axis 1 gives outer 2, length 3 and inner 20.
AxisSplit::AxisSplit(const MilShape& shape, std::size_t axis) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i < axis)
            outer *= shape[i];
        else if (i == axis)
            length = shape[i];
        else
            inner *= shape[i];
    }
}

// Aligns the shapes at their last dims: [4,1,3] and [2,3] give [4,2,3]. No value comes back when
// two sizes differ and neither is 1.
std::optional<MilShape> broadcastShapes(const MilShape& a, const MilShape& b) {
    const auto rank = std::max(a.size(), b.size());
    MilShape out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        // A dim the shorter shape lacks counts as 1. The test comes first because the subtraction
        // is unsigned.
        const auto da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
        const auto db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[i] = da == 1 ? db : da;
    }
    return out;
}

void parallelRanges(accelerate::ComputePool& pool, std::int64_t count, std::int64_t grain,
                    const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    const auto parts =
        std::clamp<std::int64_t>(count / std::max<std::int64_t>(grain, 1), 1, std::int64_t{pool.threadCount()} * 4);
    if (parts == 1) return body(0, count);
    const auto step = (count + parts - 1) / parts;
    pool.parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part) {
        // Since the step is rounded up, late parts can start past the end: 5 items in 4 parts give
        // step 2 and a last range from 6 to 5. Bodies must accept a begin at or beyond their end.
        const auto begin = static_cast<std::int64_t>(part) * step;
        body(begin, std::min(count, begin + step));
    });
}

void copyTensor(accelerate::ComputePool& pool, const MilTensor& from, MilTensor& into) {
    constexpr std::int64_t copyGrain = 1 << 16;
    // Below two grains there would be a single part anyway. Differing storages or counts cannot be
    // copied byte for byte, so they also go to `copyInto`.
    if (from.storage() != into.storage() || from.count() != into.count() || from.count() < 2 * copyGrain)
        return from.copyInto(into);
    const auto size = MilTensor::bytesPerElement(from.storage());
    const auto* source = static_cast<const std::byte*>(from.bytes());
    auto* target = static_cast<std::byte*>(into.bytes());
    parallelRanges(pool, from.count(), copyGrain, [&](std::int64_t begin, std::int64_t end) {
        std::memcpy(target + begin * size, source + begin * size, static_cast<std::size_t>(end - begin) * size);
    });
}

// Values of an fp16 tensor are computed as floats here, and this brings a finished range back to
// half precision. It can be called from a parallel body, as it accepts empty ranges.
void roundHalfResults(MilTensor& out, std::int64_t begin, std::int64_t end) {
    if (out.type() != MilElementType::fp16 || end <= begin) return;
    accelerate::roundToHalf({out.floats() + begin, static_cast<std::size_t>(end - begin)});
}

const float* floatRows(const MilTensor& tensor, std::int64_t first, std::int64_t count, std::int64_t columns,
                       float* buffer) {
    const auto offset = static_cast<std::size_t>(first * columns);
    const auto size = static_cast<std::size_t>(count * columns);
    if (tensor.storage() == MilTensor::Storage::float32) return tensor.floats() + offset;
    if (tensor.storage() == MilTensor::Storage::compressed) {
        tensor.compressedWeight().expand(first * columns, count * columns, buffer);
        return buffer;
    }
    // What remains is read as half precision, so integer tensors must not be passed in.
    accelerate::convertHalfToFloat({tensor.halves() + offset, size}, {buffer, size});
    return buffer;
}

// The second value returned is the distance between rows: `columns` when pointing into the tensor,
// `count` when the buffer was packed. The buffer needs room for rows * count floats.
FloatBlock floatColumns(const MilTensor& tensor, std::int64_t firstRow, std::int64_t rows, std::int64_t columns,
                        std::int64_t first, std::int64_t count, float* buffer) {
    if (tensor.storage() == MilTensor::Storage::float32) return {tensor.floats() + firstRow * columns + first, columns};
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto at = (firstRow + r) * columns + first;
        float* into = buffer + r * count;
        if (tensor.storage() == MilTensor::Storage::compressed) {
            tensor.compressedWeight().expand(at, count, into);
        } else {
            accelerate::convertHalfToFloat({tensor.halves() + at, static_cast<std::size_t>(count)},
                                           {into, static_cast<std::size_t>(count)});
        }
    }
    return {buffer, count};
}

namespace {

// The rows (along the last output dim) [begin, end) of a permutation of a tensor of rank 1 or more.
template <class T>
void permuteRows(const T* from, const MilShape& shape, const std::vector<std::size_t>& perm, T* into,
                 std::int64_t begin, std::int64_t end) {
    // An empty tensor has 0 rows and leaves here, before the modulo below could divide by a zero
    // dim.
    if (begin >= end) return;
    const auto rank = shape.size();
    const auto inStrides = stridesOf(shape);
    MilShape outShape(rank);
    std::vector<std::int64_t> walk(rank); // input stride of each output dim
    for (std::size_t i = 0; i < rank; ++i) {
        outShape[i] = shape[perm[i]];
        walk[i] = inStrides[perm[i]];
    }
    const auto innerLength = outShape[rank - 1];
    const auto innerStride = walk[rank - 1];
    // The output coordinates of row `begin`, and the input element they start at.
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t source = 0;
    auto rest = begin;
    // Decodes the row number from the last outer dim to the first. Shape [2,3,4] with perm [2,0,1]
    // gives output [4,2,3] and walk [1,12,4], so row 5 has coordinates (2,1) and starts at
    // 2*1+1*12 = 14.
    for (std::size_t d = rank - 1; d-- > 0;) {
        index[d] = rest % outShape[d];
        rest /= outShape[d];
        source += index[d] * walk[d];
    }
    for (std::int64_t written = begin * innerLength; written < end * innerLength; written += innerLength) {
        const T* row = from + source;
        if (innerStride == 1) {
            std::copy(row, row + innerLength, into + written);
        } else {
            for (std::int64_t j = 0; j < innerLength; ++j)
                into[written + j] = row[j * innerStride];
        }
        // Counts up like an odometer. After row 5 above, the second coordinate overflows: 14+12-24
        // = 2, then the carry adds 1, so row 6 starts at 3.
        for (std::size_t d = rank - 1; d-- > 0;) {
            source += walk[d];
            if (++index[d] < outShape[d]) break;
            source -= walk[d] * outShape[d];
            index[d] = 0;
        }
    }
}

// The rows along the last output dim of a permutation of a tensor of rank 1 or more.
std::int64_t permutedRows(const MilShape& shape, const std::vector<std::size_t>& perm) {
    std::int64_t total = 1;
    for (const auto d : shape)
        total *= d;
    // A zero dim would make the divisor zero, hence the test.
    return total == 0 ? 0 : total / shape[perm.back()];
}

} // namespace

template <class T> void permute(const T* from, const MilShape& shape, const std::vector<std::size_t>& perm, T* into) {
    // A scalar has no last dim to form rows from, so its one element is copied here.
    if (shape.empty()) {
        into[0] = from[0];
        return;
    }
    permuteRows(from, shape, perm, into, 0, permutedRows(shape, perm));
}

template <class T>
void permute(accelerate::ComputePool& pool, const T* from, const MilShape& shape, const std::vector<std::size_t>& perm,
             T* into) {
    if (shape.empty()) return permute(from, shape, perm, into);
    constexpr std::int64_t permuteGrain = 1 << 15; // elements of a part
    // The grain is turned from elements into rows, with at least 1 on both sides so that empty or
    // very long rows work.
    const auto rowLength = std::max<std::int64_t>(1, shape[perm.back()]);
    parallelRanges(pool, permutedRows(shape, perm), std::max<std::int64_t>(1, permuteGrain / rowLength),
                   [&](std::int64_t begin, std::int64_t end) { permuteRows(from, shape, perm, into, begin, end); });
}

// The template bodies live in this source file, so other files can link only the element types
// listed here. For uint16 that is the version without a pool.
template void permute<float>(accelerate::ComputePool&, const float*, const MilShape&, const std::vector<std::size_t>&,
                             float*);
template void permute<std::int32_t>(accelerate::ComputePool&, const std::int32_t*, const MilShape&,
                                    const std::vector<std::size_t>&, std::int32_t*);
template void permute<float>(const float*, const MilShape&, const std::vector<std::size_t>&, float*);
template void permute<std::int32_t>(const std::int32_t*, const MilShape&, const std::vector<std::size_t>&,
                                    std::int32_t*);
template void permute<std::uint16_t>(const std::uint16_t*, const MilShape&, const std::vector<std::size_t>&,
                                     std::uint16_t*);

std::string typeName(MilElementType type) { return std::string(name(type)); }

MilElementType productType(const ShapeContext& context, std::size_t a, std::size_t b) {
    if (context.type(a) == context.type(b)) return context.type(a);
    // When the types differ, an operand whose value is already known gives way to one without: a
    // known fp32 times an unknown fp16 gives fp16. Otherwise a decides.
    return context.value(a) && !context.value(b) ? context.type(b) : context.type(a);
}

void requireFloat(const ShapeContext& context, std::initializer_list<std::size_t> positions) {
    for (const auto k : positions) {
        // Absent optional inputs are skipped before their type is asked for.
        if (context.hasInput(k) && !isFloat(context.type(k)))
            context.fail("takes a tensor of " + typeName(context.type(k)) + " where it needs floats");
    }
}

} // namespace platform::coreml::mlprogram::ops

/*
 * Turns slice arguments into a start, stride and length for each dimension, then uses them to move
 * elements between a full tensor and a tightly packed slice. byIndex and bySize resolve negative,
 * masked and open-ended arguments once, so the walking code sees only plain numbers. rows splits
 * the slice into runs along the last dimension, walkRows finds where each run begins, and walk
 * steps through its elements; copy gathers through them and write scatters. The shape passed to
 * copy or write must have the dimensions the geometry was built from, since nothing checks it
 * again.
 */
#include "platform/coreml/mlprogram/ops/SliceGeometry.hpp"

#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram::ops {

SliceGeometry SliceGeometry::byIndex(const MilShape& shape, const std::vector<std::int64_t>& begin,
                                     const std::vector<std::int64_t>& end, const std::vector<std::int64_t>& stride,
                                     const std::vector<bool>& beginMask, const std::vector<bool>& endMask,
                                     const std::vector<bool>& squeezeMask,
                                     const std::function<void(const std::string&)>& fail) {
    const auto rank = shape.size();
    // Stride and the masks may be left empty, meaning stride 1 and no mask; begin and end may not.
    const auto fits = [rank](std::size_t size) { return size == 0 || size == rank; };
    if (begin.size() != rank || end.size() != rank || !fits(stride.size()) || !fits(beginMask.size()) ||
        !fits(endMask.size()) || !fits(squeezeMask.size())) {
        // The code after each fail call relies on the rejected condition being absent, so the
        // callback must not return. A stride of 0, for instance, would reach the division for the
        // length.
        fail("needs begin, end, stride and masks with one entry per dimension of its rank-" + std::to_string(rank) +
             " input");
    }
    SliceGeometry geometry;
    for (std::size_t d = 0; d < rank; ++d) {
        const auto size = shape[d];
        const auto step = stride.empty() ? 1 : stride[d];
        if (step == 0) fail("takes a stride of 0");
        if (!squeezeMask.empty() && squeezeMask[d]) {
            // A squeezed dimension reads begin alone and ignores end and the stride's size. Its
            // index is checked, not clamped: with size 5, -1 becomes 4 and 5 fails.
            const auto at = begin[d] < 0 ? begin[d] + size : begin[d];
            if (at < 0 || at >= size) fail("squeezes dimension " + std::to_string(d) + " at an index outside it");
            geometry.starts.push_back(at);
            geometry.strides.push_back(1);
            geometry.lengths.push_back(1);
            geometry.squeezed.push_back(true);
            continue;
        }
        // Python's slice bounds: clamped into [0, size] going forward, [-1, size - 1] going back.
        const auto bound = [&](std::int64_t value, bool masked, bool isBegin) {
            // The -1 that lets a backward slice reach element 0 comes from the mask or from
            // clamping. A plain end of -1 means size - 1, because size is added first.
            if (masked) return step > 0 ? (isBegin ? 0 : size) : (isBegin ? size - 1 : -1);
            if (value < 0) value += size;
            return step > 0 ? std::clamp<std::int64_t>(value, 0, size) : std::clamp<std::int64_t>(value, -1, size - 1);
        };
        const auto first = bound(begin[d], !beginMask.empty() && beginMask[d], true);
        const auto last = bound(end[d], !endMask.empty() && endMask[d], false);
        const auto span = step > 0 ? last - first : first - last;
        const auto magnitude = step > 0 ? step : -step;
        geometry.starts.push_back(first);
        geometry.strides.push_back(step);
        // Rounds up so that a partial last step still counts. Size 7 with stride 3 gives (7 + 2) /
        // 3 = 3 elements: 0, 3, 6. Size 5 with stride -2 and both ends masked runs from 4 to -1,
        // giving (5 + 1) / 2 = 3: 4, 2, 0. Bounds that cross give an empty slice.
        geometry.lengths.push_back(span <= 0 ? 0 : (span + magnitude - 1) / magnitude);
        geometry.squeezed.push_back(false);
    }
    return geometry;
}

SliceGeometry SliceGeometry::bySize(const MilShape& shape, const std::vector<std::int64_t>& begin,
                                    const std::vector<std::int64_t>& size,
                                    const std::function<void(const std::string&)>& fail) {
    const auto rank = shape.size();
    if (begin.size() != rank || size.size() != rank) fail("needs begin and size with one entry per dimension");
    SliceGeometry geometry;
    for (std::size_t d = 0; d < rank; ++d) {
        const auto start = begin[d] < 0 ? begin[d] + shape[d] : begin[d];
        // A size of -1 takes everything from start on; other negative sizes fail below. Unlike
        // byIndex, nothing is clamped, though start may equal the dimension's size if the length
        // is 0.
        const auto length = size[d] == -1 ? shape[d] - start : size[d];
        if (start < 0 || start > shape[d] || length < 0 || length > shape[d] - start)
            fail("takes a slice outside dimension " + std::to_string(d) + " of size " + std::to_string(shape[d]));
        geometry.starts.push_back(start);
        geometry.strides.push_back(1);
        geometry.lengths.push_back(length);
        geometry.squeezed.push_back(false);
    }
    return geometry;
}

MilShape SliceGeometry::shape() const {
    MilShape shape;
    for (std::size_t d = 0; d < lengths.size(); ++d) {
        // Squeezed dimensions vanish only from the reported shape. They stay in lengths as 1, so
        // the walks keep the input's full rank.
        if (!squeezed[d]) shape.push_back(lengths[d]);
    }
    return shape;
}

std::int64_t SliceGeometry::rows() const {
    std::int64_t total = 1;
    for (const auto length : lengths)
        total *= length;
    // Returning early keeps an empty last dimension from becoming a division by zero. Rank 0
    // counts as one row holding one element.
    if (total == 0) return 0;
    return lengths.empty() ? 1 : total / lengths.back();
}

template <class Visit>
void SliceGeometry::walkRows(const MilShape& shape, std::int64_t begin, std::int64_t end, Visit visit) const {
    // Also covers empty slices: rows is then 0, so the modulo below never meets a zero length.
    if (begin >= end) return;
    const auto rank = shape.size();
    if (rank == 0) return visit(0, 0);
    const auto strideOf = stridesOf(shape);
    // The slice coordinates of row `begin`, and the element of `shape` they name.
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t source = starts[rank - 1] * strideOf[rank - 1];
    auto rest = begin;
    // Splits the row number into coordinates, fastest dimension first, so a part can start
    // anywhere. With lengths {2, 3, 4}, row 4 gives index 1 in the middle, 1 in front, and packed
    // offset 16.
    for (std::size_t d = rank - 1; d-- > 0;) {
        index[d] = rest % lengths[d];
        rest /= lengths[d];
        source += (starts[d] + index[d] * strides[d]) * strideOf[d];
    }
    const auto innerLength = lengths[rank - 1];
    for (std::int64_t packed = begin * innerLength; packed < end * innerLength; packed += innerLength) {
        visit(packed, source);
        // Advances like an odometer: a dimension that reaches its length is rewound to its start
        // and carries into the one before it. Negative strides work unchanged, as only signed
        // offsets are added.
        for (std::size_t d = rank - 1; d-- > 0;) {
            source += strides[d] * strideOf[d];
            if (++index[d] < lengths[d]) break;
            source -= strides[d] * strideOf[d] * lengths[d];
            index[d] = 0;
        }
    }
}

template <class Visit>
void SliceGeometry::walk(const MilShape& shape, std::int64_t begin, std::int64_t end, Visit visit) const {
    const auto innerLength = lengths.empty() ? 1 : lengths.back();
    const auto innerStep = shape.empty() ? 0 : strides.back() * stridesOf(shape).back();
    walkRows(shape, begin, end, [&](std::int64_t packed, std::int64_t source) {
        for (std::int64_t j = 0; j < innerLength; ++j)
            visit(packed + j, source + j * innerStep);
    });
}

template <class T>
void SliceGeometry::copy(accelerate::ComputePool& pool, const T* from, const MilShape& shape, T* into) const {
    constexpr std::int64_t sliceGrain = 1 << 15; // elements of a part
    // At least 1, since it divides the grain below even when the last dimension is empty.
    const auto rowLength = std::max<std::int64_t>(1, lengths.empty() ? 1 : lengths.back());
    // Rows that run along memory move as one copy each.
    const bool runs = !lengths.empty() && (strides.back() == 1 || lengths.back() == 1);
    parallelRanges(
        pool, rows(), std::max<std::int64_t>(1, sliceGrain / rowLength), [&](std::int64_t begin, std::int64_t end) {
            if (runs) {
                walkRows(shape, begin, end, [&](std::int64_t packed, std::int64_t source) {
                    std::copy_n(from + source, rowLength, into + packed);
                });
                return;
            }
            walk(shape, begin, end, [&](std::int64_t packed, std::int64_t source) { into[packed] = from[source]; });
        });
}

template <class T> void SliceGeometry::write(T* into, const MilShape& shape, const T* update) const {
    // The reverse of copy: update is read in packed order and scattered into the full tensor,
    // leaving elements outside the slice untouched. It runs on the calling thread.
    walk(shape, 0, rows(), [&](std::int64_t packed, std::int64_t target) { into[target] = update[packed]; });
}

// The template bodies are in this source file, so an element type used from elsewhere needs its
// own instantiation here to link.
template void SliceGeometry::copy<float>(accelerate::ComputePool&, const float*, const MilShape&, float*) const;
template void SliceGeometry::copy<std::int32_t>(accelerate::ComputePool&, const std::int32_t*, const MilShape&,
                                                std::int32_t*) const;
template void SliceGeometry::write<float>(float*, const MilShape&, const float*) const;
template void SliceGeometry::write<std::int32_t>(std::int32_t*, const MilShape&, const std::int32_t*) const;

} // namespace platform::coreml::mlprogram::ops

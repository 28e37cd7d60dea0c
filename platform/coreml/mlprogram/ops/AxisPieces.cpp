/*
 * Joins pieces into one tensor, or splits it again, with a single walk used in both directions.
 * The walk divides the rows into parts for the pool, finds which pieces each part crosses, and
 * reports every crossing as a block with its offset in the whole and in the piece. Join and split
 * differ only in which side they read. Parts cover separate elements, so they write without
 * locking.
 */
#include "platform/coreml/mlprogram/ops/AxisPieces.hpp"

#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram::ops {
namespace {

constexpr std::int64_t pieceGrain = 1 << 16; // elements of a part worth a thread
constexpr std::int64_t shortRun = 16;        // runs shorter than this are copied by a plain loop

// Copies `rows` runs of `length` elements, one every fromStride elements of `from`, to one
// every intoStride elements of `into`.
template <class T>
void copyRuns(const T* from, std::int64_t fromStride, T* into, std::int64_t intoStride, std::int64_t rows,
              std::int64_t length) {
    if (length == 1) {
        for (std::int64_t r = 0; r < rows; ++r)
            into[r * intoStride] = from[r * fromStride];
    } else if (length < shortRun) {
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t j = 0; j < length; ++j)
                into[r * intoStride + j] = from[r * fromStride + j];
        }
    } else {
        for (std::int64_t r = 0; r < rows; ++r)
            std::copy_n(from + r * fromStride, length, into + r * intoStride);
    }
}

} // namespace

AxisPieces::AxisPieces(std::int64_t rows, std::vector<std::int64_t> runs) : rows_(rows), runs_(std::move(runs)) {
    // Each start is the sum of the runs before it. Runs must not be negative, since the binary
    // search in forEachBlock needs starts_ in rising order; an empty run shares its start with the
    // next piece.
    starts_.reserve(runs_.size());
    for (const auto run : runs_) {
        starts_.push_back(width_);
        width_ += run;
    }
}

template <class Copy> void AxisPieces::forEachBlock(accelerate::ComputePool& pool, Copy copy) const {
    const auto total = rows_ * width_;
    // Also keeps zero rows from reaching the division by rowBlocks, and an empty list of pieces
    // from reaching the search.
    if (total <= 0) return;
    // At most four parts per thread, and one when there is little to copy: 200000 elements give
    // 200000 / 65536 = 3 parts.
    const auto parts = std::clamp<std::int64_t>(total / pieceGrain, 1, std::int64_t{pool.threadCount()} * 4);
    // Blocks of whole rows; where rows are fewer than parts, each row cut into columns.
    const auto rowBlocks = std::min(rows_, parts);
    // Rounded up, so there are at least as many blocks as parts wanted. With 8 parts, 2 rows give
    // 2 row blocks of 4 cuts, and 100 rows give 8 row blocks of one cut.
    const auto cuts = (parts + rowBlocks - 1) / rowBlocks;
    const auto pieces = static_cast<std::ptrdiff_t>(runs_.size());
    parallelRanges(pool, rowBlocks * cuts, 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto part = begin; part < end; ++part) {
            const auto block = part / cuts, cut = part % cuts;
            // Multiplying before dividing makes each block end where the next begins and spreads
            // the remainder: 10 rows in 4 blocks start at 0, 2, 5 and 7.
            const auto firstRow = rows_ * block / rowBlocks;
            const auto rowCount = rows_ * (block + 1) / rowBlocks - firstRow;
            const auto first = width_ * cut / cuts, last = width_ * (cut + 1) / cuts;
            // The last piece starting at or before `first` (empty pieces before it start there too).
            auto n = std::upper_bound(starts_.begin(), starts_.end(), first) - starts_.begin() - 1;
            for (; n < pieces && starts_[static_cast<std::size_t>(n)] < last; ++n) {
                const auto at = static_cast<std::size_t>(n);
                // Clips the piece to the part's columns. With runs 3 and 5 and two cuts, columns 0
                // to 4 take all 3 elements of piece 0 and the first of piece 1; columns 4 to 8
                // take the other 4, from offset 4 - 3 = 1 in piece 1.
                const auto from = std::max(first, starts_[at]), to = std::min(last, starts_[at] + runs_[at]);
                if (from < to)
                    copy(at, firstRow * width_ + from, firstRow * runs_[at] + from - starts_[at], rowCount, to - from);
            }
        }
    });
}

template <class T>
void AxisPieces::join(accelerate::ComputePool& pool, const std::vector<const T*>& pieces, T* whole) const {
    forEachBlock(pool, [&](std::size_t n, std::int64_t wholeOffset, std::int64_t pieceOffset, std::int64_t rows,
                           std::int64_t length) {
        // Consecutive rows lie runs_[n] elements apart in the piece but width_ apart in the whole.
        copyRuns(pieces[n] + pieceOffset, runs_[n], whole + wholeOffset, width_, rows, length);
    });
}

template <class T>
void AxisPieces::split(accelerate::ComputePool& pool, const T* whole, const std::vector<T*>& pieces) const {
    forEachBlock(pool, [&](std::size_t n, std::int64_t wholeOffset, std::int64_t pieceOffset, std::int64_t rows,
                           std::int64_t length) {
        copyRuns(whole + wholeOffset, width_, pieces[n] + pieceOffset, runs_[n], rows, length);
    });
}

// The template bodies are visible only here, so another element type needs its own instantiation
// in this list.
template void AxisPieces::join<float>(accelerate::ComputePool&, const std::vector<const float*>&, float*) const;
template void AxisPieces::join<std::int32_t>(accelerate::ComputePool&, const std::vector<const std::int32_t*>&,
                                             std::int32_t*) const;
template void AxisPieces::split<float>(accelerate::ComputePool&, const float*, const std::vector<float*>&) const;
template void AxisPieces::split<std::int32_t>(accelerate::ComputePool&, const std::int32_t*,
                                              const std::vector<std::int32_t*>&) const;

} // namespace platform::coreml::mlprogram::ops

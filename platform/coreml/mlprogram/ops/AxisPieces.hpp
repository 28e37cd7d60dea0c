#pragma once

#include "platform/accelerate/ComputePool.hpp"

#include <cstdint>
#include <vector>

namespace platform::coreml::mlprogram::ops {

// A tensor cut along an axis into pieces, seen as `rows` rows, each holding one run of every
// piece, side by side: piece n gives runs[n] elements to each row and holds its rows' runs one
// after another. That is the layout of a concat or split along an axis (rows: the elements
// before it; a run: the piece's length along it times the elements after it), of a stack (runs
// of the elements after the new axis) and of an interleaved concat (rows of the elements up to
// and along the axis). Copies run by run (a short run by a loop over rows, not a call per
// element), in parts of equal size over the pool: blocks of whole rows, or where there are few
// rows, pieces of each row. Immutable; its calls may run concurrently.
class AxisPieces {
public:
    AxisPieces(std::int64_t rows, std::vector<std::int64_t> runs);

    // Copies every piece into its runs of `whole`.
    template <class T> void join(accelerate::ComputePool& pool, const std::vector<const T*>& pieces, T* whole) const;
    // Copies `whole` into the pieces.
    template <class T> void split(accelerate::ComputePool& pool, const T* whole, const std::vector<T*>& pieces) const;

private:
    // Calls copy(piece, wholeOffset, pieceOffset, rowCount, length) for every block of `length`
    // elements of `rowCount` rows the pieces share with the whole, each block within one part.
    template <class Copy> void forEachBlock(accelerate::ComputePool& pool, Copy copy) const;

    std::int64_t rows_;
    std::vector<std::int64_t> runs_;
    std::vector<std::int64_t> starts_; // where each piece's run begins in a row
    std::int64_t width_ = 0;           // elements of a row
};

} // namespace platform::coreml::mlprogram::ops

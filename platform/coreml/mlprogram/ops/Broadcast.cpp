/*
 * Plans and runs the walk of an elementwise operation over broadcast operands. The constructor
 * gives every operand a stride per output dimension, merges dimensions that can be stepped through
 * as one, and keeps the last merged one as the row. The walk then visits rows by number, tracking
 * one offset per operand, so any range of rows can go to a different thread. A body given to the
 * pooled walk may run on several threads at once.
 */
#include "platform/coreml/mlprogram/ops/Broadcast.hpp"

#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"

namespace platform::coreml::mlprogram::ops {
namespace {

constexpr std::int64_t broadcastGrain = 1 << 15; // elements per part worth a thread

} // namespace

Broadcast::Broadcast(const MilShape& output, const std::vector<const MilShape*>& operands)
    : operandCount_(operands.size()) {
    const auto rank = output.size();
    // Per operand and output dim: its stride (0 where it is broadcast).
    std::array<std::vector<std::int64_t>, maximumOperands> full;
    for (std::size_t k = 0; k < operandCount_; ++k) {
        const auto& shape = *operands[k];
        const auto own = stridesOf(shape);
        full[k].assign(rank, 0);
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // Shapes line up at their last dimension, so an operand must not have more dimensions
            // than the output. Leading dimensions it lacks keep stride 0.
            const auto d = rank - shape.size() + i;
            full[k][d] = shape[i] == 1 ? 0 : own[i];
        }
    }
    // Merge neighbouring dims where every operand steps through both contiguously or through neither.
    MilShape merged;
    std::array<std::vector<std::int64_t>, maximumOperands> mergedStrides;
    for (std::size_t d = 0; d < rank; ++d) {
        if (output[d] == 1) continue;
        bool joins = !merged.empty();
        for (std::size_t k = 0; k < operandCount_ && joins; ++k) {
            const auto previous = mergedStrides[k].back();
            const auto current = full[k][d];
            // For output {2, 3, 4}, an operand of that shape has strides 12, 4, 1 and one of shape
            // {4} has 0, 0, 1. Dimensions 0 and 1 join (12 = 4 * 3, and 0 with 0), but dimension 2
            // does not, as the second operand goes from 0 to 1. The result is 6 rows of 4.
            joins = (previous == 0 && current == 0) || (current != 0 && previous == current * output[d]);
        }
        if (joins) {
            merged.back() *= output[d];
            for (std::size_t k = 0; k < operandCount_; ++k)
                mergedStrides[k].back() = full[k][d];
        } else {
            merged.push_back(output[d]);
            for (std::size_t k = 0; k < operandCount_; ++k)
                mergedStrides[k].push_back(full[k][d]);
        }
    }
    // An output of a single element still needs one row of length 1.
    if (merged.empty()) {
        merged.push_back(1);
        for (std::size_t k = 0; k < operandCount_; ++k)
            mergedStrides[k].push_back(0);
    }
    rowLength_ = merged.back();
    for (std::size_t k = 0; k < operandCount_; ++k) {
        rowStrides_[k] = mergedStrides[k].back();
        mergedStrides[k].pop_back();
        strides_[k] = std::move(mergedStrides[k]);
    }
    merged.pop_back();
    outer_ = std::move(merged);
    for (const auto d : outer_)
        rows_ *= d;
    // The empty dimension may have become the row, leaving rows_ above zero, so the count is set
    // to zero here.
    if (elementCount(output, INT64_MAX) == 0) rows_ = 0;
}

void Broadcast::forRows(
    std::int64_t begin, std::int64_t end,
    const std::function<void(std::int64_t, const std::array<std::int64_t, maximumOperands>&)>& body) const {
    if (begin >= end) return;
    const auto rank = outer_.size();
    std::vector<std::int64_t> index(rank, 0);
    std::array<std::int64_t, maximumOperands> offsets{};
    auto remainder = begin;
    // Splits the row number into an index per outer dimension, last one fastest, so a range can
    // start anywhere: with outer dimensions {2, 3}, row 4 is index {1, 1}.
    for (std::size_t d = rank; d-- > 0;) {
        index[d] = remainder % outer_[d];
        remainder /= outer_[d];
        for (std::size_t k = 0; k < operandCount_; ++k)
            offsets[k] += index[d] * strides_[k][d];
    }
    for (auto row = begin; row < end; ++row) {
        body(row * rowLength_, offsets);
        // Counts like an odometer: a dimension that reaches its end takes back the whole distance
        // it travelled and carries into the one before it.
        for (std::size_t d = rank; d-- > 0;) {
            for (std::size_t k = 0; k < operandCount_; ++k)
                offsets[k] += strides_[k][d];
            if (++index[d] < outer_[d]) break;
            for (std::size_t k = 0; k < operandCount_; ++k)
                offsets[k] -= strides_[k][d] * outer_[d];
            index[d] = 0;
        }
    }
}

void Broadcast::forAllRows(
    accelerate::ComputePool& pool,
    const std::function<void(std::int64_t, const std::array<std::int64_t, maximumOperands>&, std::int64_t)>& body,
    std::int64_t unit) const {
    const auto pieces = std::max<std::int64_t>(1, rowLength_ / broadcastGrain);
    if (pieces == 1) {
        const auto grainRows = std::max<std::int64_t>(1, broadcastGrain / std::max<std::int64_t>(rowLength_, 1));
        parallelRanges(pool, rows_, grainRows, [&](std::int64_t begin, std::int64_t end) {
            forRows(begin, end, [&](std::int64_t o, const auto& offsets) { body(o, offsets, rowLength_); });
        });
        return;
    }
    // Rounds the piece up to whole units. A row of 100000 makes 3 pieces; with unit 16, 33334
    // becomes 33344, and the last piece starts at 66688 with the remaining 33312.
    const auto pieceLength = ((rowLength_ + pieces - 1) / pieces + unit - 1) / unit * unit;
    parallelRanges(pool, rows_ * pieces, 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto part = begin; part < end; ++part) {
            const auto row = part / pieces;
            const auto start = part % pieces * pieceLength;
            // With a large unit the rounded pieces can cover the row early, leaving later ones
            // nothing to do.
            if (start >= rowLength_) continue;
            forRows(row, row + 1, [&](std::int64_t o, const auto& offsets) {
                auto shifted = offsets;
                for (std::size_t k = 0; k < operandCount_; ++k)
                    shifted[k] += start * rowStrides_[k];
                body(o + start, shifted, std::min(pieceLength, rowLength_ - start));
            });
        }
    });
}

} // namespace platform::coreml::mlprogram::ops

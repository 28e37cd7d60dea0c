#pragma once

#include "platform/accelerate/ComputePool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace platform::coreml::mlprogram::ops {

// How a product of `rows` rows by `outputs` outputs whose weights are widened or expanded panel
// by panel is split over a pool: panels of outputs of equal width (a multiple of the kernel's
// step, about `widest` at most), each against all rows or against a block of rows. On several
// threads the grid is chosen so that every thread gets the same work (parts of one size, as many
// for each thread as can be had), in parts small enough that a thread running slower than the
// others (on a core it shares) holds the call up little, while x is copied for few panels and
// each panel widened for few blocks of rows. A part's thread owns a buffer of panel() outputs.
class PanelParts {
public:
    // Rows of the output a BLAS call is worth: a block of rows is never shorter.
    static constexpr std::int64_t rowsPerBlock = 16;

    // The product's kernel: what a part costs besides its multiply-adds, per element of the
    // inner dimension, in multiply-adds (copying its rows of x, per row; widening and copying
    // its panel, per output), and the outputs its tiles take at a time, of which panels are a
    // multiple. The defaults are a BLAS call's, measured roughly on AVX2 machines.
    struct Kernel {
        double rowCopy = 8;
        double panelCopy = 12;
        std::int64_t panelStep = 8;
    };

    // rows, outputs and widest are at least 1.
    PanelParts(std::int64_t rows, std::int64_t outputs, std::int64_t widest, std::int64_t threads)
        : PanelParts(rows, outputs, widest, threads, Kernel{}) {}
    PanelParts(std::int64_t rows, std::int64_t outputs, std::int64_t widest, std::int64_t threads, Kernel kernel);

    std::int64_t panel() const { return panel_; }
    // Rows a part takes at most.
    std::int64_t rowBlock() const { return rowStep_; }
    std::int64_t threads() const { return threads_; }

    // body(firstOutput, outputCount, firstRow, rowCount, thread) for every part that is not empty.
    template <class Body> void run(accelerate::ComputePool& pool, Body body) const {
        pool.parallelFor(static_cast<std::size_t>(panels_ * rowBlocks_), [&](std::size_t part, int thread) {
            const auto firstOutput = static_cast<std::int64_t>(part) / rowBlocks_ * panel_;
            const auto firstRow = static_cast<std::int64_t>(part) % rowBlocks_ * rowStep_;
            if (firstOutput >= outputs_ || firstRow >= rows_) return;
            body(firstOutput, std::min(panel_, outputs_ - firstOutput), firstRow, std::min(rowStep_, rows_ - firstRow),
                 thread);
        });
    }

private:
    std::int64_t rows_;
    std::int64_t outputs_;
    std::int64_t threads_;
    std::int64_t panels_ = 1;
    std::int64_t panel_ = 8;
    std::int64_t rowBlocks_ = 1;
    std::int64_t rowStep_ = 1;
};

} // namespace platform::coreml::mlprogram::ops

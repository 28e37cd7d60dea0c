#include "platform/coreml/mlprogram/ops/PanelParts.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace platform::coreml::mlprogram::ops {
namespace {

std::int64_t divideUp(std::int64_t value, std::int64_t by) { return (value + by - 1) / by; }

} // namespace

PanelParts::PanelParts(std::int64_t rows, std::int64_t outputs, std::int64_t widest, std::int64_t threads,
                       Kernel kernel)
    : rows_(rows), outputs_(outputs), threads_(threads) {
    // Each thread takes the next part when it is done with one, so a call ends when the slowest
    // thread is: after as many rounds of parts as each thread has, and about one part later when
    // threads run at unequal speeds (a core shared with another thread, even at half speed, or a
    // thread preempted), which more numerous, cheaper parts make short. The grid with the least
    // time so counted wins, counting the copies a part makes, so that x is copied for few panels
    // and each panel widened for few blocks of rows; of grids that tie, the one of widest panels.
    const auto panelStep = std::max<std::int64_t>(kernel.panelStep, 1);
    // In steps: the width of the fewest panels no wider than `widest` would allow.
    const auto widestStep = divideUp(divideUp(outputs, divideUp(outputs, widest)), panelStep);
    const auto mostRowBlocks = std::min(std::max<std::int64_t>(1, rows / rowsPerBlock), threads > 1 ? 4 * threads : 1);
    // The blocks of rows to try, as (rows per block, blocks): counts that give the same block
    // size give the same grid.
    std::vector<std::pair<std::int64_t, std::int64_t>> rowSplits;
    for (std::int64_t blocks = 1; blocks <= mostRowBlocks; ++blocks) {
        const auto step = divideUp(rows, blocks);
        if (rowSplits.empty() || rowSplits.back().first != step) rowSplits.emplace_back(step, divideUp(rows, step));
    }
    const auto lateParts = threads > 1 ? 1.0 : 0.0;
    auto best = std::numeric_limits<double>::infinity();
    for (auto steps = widestStep; steps >= 1; --steps) {
        const auto width = steps * panelStep;
        const auto panels = divideUp(outputs, width);
        const auto w = static_cast<double>(width);
        for (const auto& [step, blocks] : rowSplits) {
            const auto rounds = static_cast<double>(divideUp(panels * blocks, threads)) + lateParts;
            const auto h = static_cast<double>(step);
            const auto cost = rounds * (w * h + kernel.rowCopy * h + kernel.panelCopy * w);
            if (cost < best) {
                best = cost;
                panels_ = panels;
                panel_ = width;
                rowBlocks_ = blocks;
                rowStep_ = step;
            }
        }
    }
}

} // namespace platform::coreml::mlprogram::ops

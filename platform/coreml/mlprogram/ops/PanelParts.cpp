#include "platform/coreml/mlprogram/ops/PanelParts.hpp"

#include <algorithm>
#include <limits>

namespace platform::coreml::mlprogram::ops {
namespace {

std::int64_t divideUp(std::int64_t value, std::int64_t by) { return (value + by - 1) / by; }

} // namespace

PanelParts::PanelParts(std::int64_t rows, std::int64_t outputs, std::int64_t widest, std::int64_t threads,
                       Kernel kernel)
    : rows_(rows), outputs_(outputs) {
    // The calls of all threads end together when every thread runs as many parts of equal size:
    // the grid whose slowest thread has the least to do wins, counting the copies a part makes,
    // so that x is copied for few panels and each panel widened for few blocks of rows.
    const auto fewestPanels = divideUp(outputs, widest);
    const auto panelStep = std::max<std::int64_t>(kernel.panelStep, 1);
    const auto mostPanels = std::max(fewestPanels, divideUp(outputs, panelStep));
    const auto mostRowBlocks = std::max<std::int64_t>(1, rows / rowsPerBlock);
    const auto tries = threads > 1 ? 4 * threads : 1;
    auto best = std::numeric_limits<double>::infinity();
    for (auto wanted = fewestPanels; wanted <= std::min(mostPanels, fewestPanels + tries); ++wanted) {
        const auto width = divideUp(divideUp(outputs, wanted), panelStep) * panelStep;
        const auto panels = divideUp(outputs, width);
        for (std::int64_t blocks = 1; blocks <= std::min(mostRowBlocks, tries); ++blocks) {
            const auto step = divideUp(rows, blocks);
            const auto parts = panels * divideUp(rows, step);
            const auto rounds = static_cast<double>(divideUp(parts, threads));
            const auto w = static_cast<double>(width), h = static_cast<double>(step);
            const auto cost = rounds * (w * h + kernel.rowCopy * h + kernel.panelCopy * w);
            if (cost < best) {
                best = cost;
                panels_ = panels;
                panel_ = width;
                rowBlocks_ = divideUp(rows, step);
                rowStep_ = step;
            }
        }
    }
}

} // namespace platform::coreml::mlprogram::ops

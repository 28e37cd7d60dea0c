#include "platform/coreml/mlprogram/ops/PanelParts.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram::ops {

PanelParts::PanelParts(std::int64_t rows, std::int64_t outputs, std::int64_t widest, std::int64_t threads)
    : rows_(rows), outputs_(outputs), panels_((outputs + widest - 1) / widest),
      panel_(((outputs + panels_ - 1) / panels_ + 15) / 16 * 16) {
    const auto wantedParts = threads > 1 ? 4 * threads : 1;
    rowBlocks_ = std::clamp<std::int64_t>((wantedParts + panels_ - 1) / panels_, 1,
                                          std::max<std::int64_t>(1, rows / rowsPerBlock));
    rowStep_ = (rows + rowBlocks_ - 1) / rowBlocks_;
}

} // namespace platform::coreml::mlprogram::ops

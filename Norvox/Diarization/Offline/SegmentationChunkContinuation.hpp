#pragma once

namespace norvox {

// A chunk handler's answer: deliver the next window too, or no further windows (segmentation
// itself still runs to the end).
enum class SegmentationChunkContinuation { proceed, stop };

} // namespace norvox

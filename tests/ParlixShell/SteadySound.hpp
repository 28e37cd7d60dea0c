#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// A recording with sound in it: `count` samples at a steady 0.5, by default one second at 16 kHz.
inline std::vector<float> steadySound(std::size_t count = 16000) { return std::vector<float>(count, 0.5f); }

} // namespace testsupport

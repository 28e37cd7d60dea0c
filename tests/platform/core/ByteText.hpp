#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

// The bytes as the characters of a string, for comparing decoded bytes with the text they hold.
inline std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

} // namespace coretest

#pragma once

#include "platform/core/Files.hpp"

#include <cstdint>
#include <span>

namespace norvox {

// The bytes of a mapped dictionary file, as the readers of the Japanese dictionary take them.
inline std::span<const std::uint8_t> asBytes(const platform::files::MappedFile& file) {
    return {reinterpret_cast<const std::uint8_t*>(file.bytes().data()), file.size()};
}

} // namespace norvox

#pragma once

#include "platform/crypto/Bytes.hpp"

#include <string_view>

namespace testsupport {

// The bytes of a text as an owned byte string, the form the sealed stores write and read.
inline platform::crypto::Bytes bytesOf(std::string_view text) {
    return platform::crypto::Bytes(text.begin(), text.end());
}

} // namespace testsupport

#pragma once

#include "platform/crypto/Bytes.hpp"

namespace platform::crypto {

// Bytes from the system's cryptographically secure random source. Safe from any thread.
class SecureRandom {
public:
    // Fills `out`; throws CryptoError when the source fails (it never returns weak bytes).
    static void fill(std::span<std::uint8_t> out);
    static Bytes bytes(std::size_t count);
};

} // namespace platform::crypto

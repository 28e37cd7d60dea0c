/*
 * Fills buffers from OpenSSL's random generator, throwing if any request fails.
 */
#include "platform/crypto/SecureRandom.hpp"

#include "platform/crypto/OpenSslFailure.hpp"

#include <climits>
#include <openssl/rand.h>

namespace platform::crypto {

void SecureRandom::fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes its length as an int, so a larger buffer is filled in several calls.
        std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) throwOpenSslFailure("random bytes");
        out = out.subspan(chunk);
    }
}

Bytes SecureRandom::bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

} // namespace platform::crypto

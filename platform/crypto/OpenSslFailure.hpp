#pragma once

// Internal to platform/crypto: turns OpenSSL's error queue into a CryptoError.

namespace platform::crypto {

// Throws CryptoError::Case::library naming the operation and OpenSSL's first queued error,
// and clears the queue so a later failure is not reported with this one's text.
[[noreturn]] void throwOpenSslFailure(const char* operation);

} // namespace platform::crypto

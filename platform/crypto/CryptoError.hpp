#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace platform::crypto {

// A failure of the cryptographic layer. what() names the failure; `library` carries the
// underlying library's own text.
class CryptoError : public LocalizedError {
public:
    enum class Case {
        malformedBox,          // a sealed box too short to hold a nonce and a tag
        authenticationFailure, // wrong key, associated data, ciphertext or tag
        invalidKeySize,        // a key of a size the cipher does not take
        invalidNonceSize,      // a nonce other than 12 bytes
        library,               // the library refused an operation
    };

    CryptoError(Case kind, const std::string& detail = {});

    Case kind() const { return kind_; }

private:
    Case kind_;
};

} // namespace platform::crypto

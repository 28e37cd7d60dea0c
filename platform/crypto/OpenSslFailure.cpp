/*
 * Reads the oldest error in the calling thread's OpenSSL queue and throws it as a CryptoError;
 * with an empty queue the detail is the operation's name alone.
 */
#include "platform/crypto/OpenSslFailure.hpp"

#include "platform/crypto/CryptoError.hpp"

#include <openssl/err.h>

#include <string>

namespace platform::crypto {

void throwOpenSslFailure(const char* operation) {
    std::string detail = operation;
    if (unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail.append(": ").append(text);
    }
    ERR_clear_error();
    throw CryptoError(CryptoError::Case::library, detail);
}

} // namespace platform::crypto

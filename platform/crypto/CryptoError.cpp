/*
 * Builds the message a CryptoError hands to its base class, choosing a fixed sentence by case. The
 * detail text is used for the library case alone and dropped for the others, so callers must
 * branch on kind() rather than on the text.
 */
#include "platform/crypto/CryptoError.hpp"

namespace platform::crypto {
namespace {

std::string describeCase(CryptoError::Case kind, const std::string& detail) {
    switch (kind) {
    case CryptoError::Case::malformedBox: return "AES-GCM: the sealed box is malformed";
    case CryptoError::Case::authenticationFailure: return "AES-GCM: authentication failed";
    case CryptoError::Case::invalidKeySize: return "AES-GCM: the key size is invalid";
    case CryptoError::Case::invalidNonceSize: return "AES-GCM: the nonce size is invalid";
    case CryptoError::Case::library: return "crypto library failure: " + detail;
    }
    return "crypto failure";
}

} // namespace

CryptoError::CryptoError(Case kind, const std::string& detail)
    : LocalizedError(describeCase(kind, detail)), kind_(kind) {}

} // namespace platform::crypto

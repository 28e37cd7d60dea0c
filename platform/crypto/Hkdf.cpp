/*
 * Derives key material through OpenSSL's HKDF with SHA-256. deriveBytes checks the length, fetches
 * the algorithm, describes the inputs in a parameter list and runs the derivation into a new
 * buffer. deriveKey wraps it, moving the result into a SymmetricKey and wiping the plain buffer.
 */
#include "platform/crypto/Hkdf.hpp"

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/OpenSslFailure.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace platform::crypto {
namespace {

// HKDF expands in at most 255 blocks of one 32-byte hash each, hence 8160 bytes.
constexpr std::size_t maximumOutput = 255 * 32;

// OpenSSL's parameter lists take non-const pointers even for input buffers.
void* mutableData(ByteView bytes) { return const_cast<std::uint8_t*>(bytes.data()); }

} // namespace

Bytes Hkdf::deriveBytes(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputByteCount) {
    if (outputByteCount == 0 || outputByteCount > maximumOutput) {
        throw CryptoError(CryptoError::Case::library, "HKDF output length out of range");
    }
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) throwOpenSslFailure("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!context) throwOpenSslFailure("HKDF context");

    char digest[] = "SHA256";
    static const std::uint8_t nothing = 0; // a valid pointer for empty inputs
    auto pointer = [](ByteView bytes) {
        return bytes.empty() ? const_cast<std::uint8_t*>(&nothing) : mutableData(bytes);
    };
    // Room for digest, key, salt, info and the end marker. The list points at the inputs instead
    // of copying them, so they must outlive the derive call.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    // Length 0 makes OpenSSL measure the string itself.
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(inputKeyMaterial), inputKeyMaterial.size());
    // An absent salt is the RFC's default (HashLen zero bytes), which an empty salt means.
    if (!salt.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size());
    params[count] = OSSL_PARAM_construct_end();

    Bytes output(outputByteCount);
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), params) != 1) {
        // A failed derivation may have left partial key material, so the buffer is wiped before
        // the throw frees it.
        OPENSSL_cleanse(output.data(), output.size());
        throwOpenSslFailure("HKDF derive");
    }
    return output;
}

SymmetricKey Hkdf::deriveKey(const SymmetricKey& inputKeyMaterial, ByteView salt, ByteView info,
                             std::size_t outputByteCount) {
    Bytes derived = deriveBytes(inputKeyMaterial.bytes(), salt, info, outputByteCount);
    SymmetricKey key(derived);
    // The key has its own copy by now, and a vector does not clear its memory when freed.
    OPENSSL_cleanse(derived.data(), derived.size());
    return key;
}

} // namespace platform::crypto

/*
 * Encrypts and decrypts whole messages with AES-GCM through OpenSSL's EVP interface. A sealed box
 * is laid out as nonce, ciphertext, tag, with the ciphertext exactly as long as the plaintext.
 * Sealing and opening share one sequence: start sets key, nonce and direction, authenticate feeds
 * the associated data, process runs the text and finish settles the tag. GCM needs that order,
 * since associated data can't be added once text has gone through.
 */
#include "platform/crypto/AesGcm.hpp"

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/OpenSslFailure.hpp"
#include "platform/crypto/SecureRandom.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

namespace platform::crypto {
namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key's length in bytes picks the AES variant, so 32 bytes means AES-256. Any other length
// throws before a context is allocated.
const EVP_CIPHER* cipherFor(const SymmetricKey& key) {
    switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: throw CryptoError(CryptoError::Case::invalidKeySize);
    }
}

Context start(const SymmetricKey& key, ByteView nonce, bool encrypting) {
    const EVP_CIPHER* cipher = cipherFor(key);
    Context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throwOpenSslFailure("cipher context");
    int enc = encrypting ? 1 : 0;
    // The cipher is chosen first without a key, because the nonce length can only be set on a
    // context that has a cipher, and it must be set before the nonce itself is read by the last
    // call.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.bytes().data(), nonce.data(), enc) != 1) {
        throwOpenSslFailure("cipher init");
    }
    return context;
}

// Runs `input` through the cipher in chunks that fit OpenSSL's int lengths, writing to `output`.
void process(EVP_CIPHER_CTX* context, ByteView input, std::uint8_t* output) {
    while (!input.empty()) {
        // A chunk is at most 1073741823 bytes, so an input of 3 GiB takes three full chunks and a
        // fourth of 3 bytes. The cipher state carries over between chunks, so the split doesn't
        // alter the result.
        int chunk = static_cast<int>(std::min<std::size_t>(input.size(), INT_MAX / 2));
        int written = 0;
        if (EVP_CipherUpdate(context, output, &written, input.data(), chunk) != 1) throwOpenSslFailure("cipher update");
        output += written;
        input = input.subspan(static_cast<std::size_t>(chunk));
    }
}

void authenticate(EVP_CIPHER_CTX* context, ByteView associatedData) {
    while (!associatedData.empty()) {
        int chunk = static_cast<int>(std::min<std::size_t>(associatedData.size(), INT_MAX / 2));
        int ignored = 0;
        // A null output pointer tells OpenSSL that these bytes are associated data, which goes
        // into the tag but yields no ciphertext.
        if (EVP_CipherUpdate(context, nullptr, &ignored, associatedData.data(), chunk) != 1) {
            throwOpenSslFailure("cipher associated data");
        }
        associatedData = associatedData.subspan(static_cast<std::size_t>(chunk));
    }
}

// GCM is a stream mode: finishing writes no bytes, it computes or checks the tag.
bool finish(EVP_CIPHER_CTX* context) {
    std::array<std::uint8_t, 32> none{};
    int written = 0;
    // Returns the failure rather than throwing, because it means different things to the callers:
    // a library error when sealing, a tag mismatch when opening.
    return EVP_CipherFinal_ex(context, none.data(), &written) == 1;
}

} // namespace

Bytes AesGcm::seal(ByteView plaintext, const SymmetricKey& key, ByteView associatedData) {
    Bytes box(overhead + plaintext.size());
    sealInto(box, plaintext, key, associatedData);
    return box;
}

Bytes AesGcm::sealWithNonce(ByteView plaintext, const SymmetricKey& key, ByteView nonce, ByteView associatedData) {
    // Checked here because sealInto takes an empty nonce as a request for a random one. The caller
    // must not use a nonce twice with the same key, which would break GCM's secrecy and
    // authentication.
    if (nonce.size() != nonceByteCount) throw CryptoError(CryptoError::Case::invalidNonceSize);
    Bytes box(overhead + plaintext.size());
    sealInto(box, plaintext, key, associatedData, nonce);
    return box;
}

void AesGcm::sealInto(std::span<std::uint8_t> box, ByteView plaintext, const SymmetricKey& key, ByteView associatedData,
                      ByteView nonce) {
    // The writes below rely on this exact size: the ciphertext starts after the nonce and the tag
    // fills the remaining bytes.
    if (box.size() != overhead + plaintext.size()) throw CryptoError(CryptoError::Case::library, "box size");
    if (nonce.empty()) {
        SecureRandom::fill(box.first(nonceByteCount));
    } else if (nonce.size() == nonceByteCount) {
        std::copy(nonce.begin(), nonce.end(), box.begin());
    } else {
        throw CryptoError(CryptoError::Case::invalidNonceSize);
    }
    Context context = start(key, box.first(nonceByteCount), true);
    authenticate(context.get(), associatedData);
    process(context.get(), plaintext, box.data() + nonceByteCount);
    std::uint8_t* tag = box.data() + nonceByteCount + plaintext.size();
    // The tag exists only once finish has run, so the order of these two calls matters.
    if (!finish(context.get()) || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagByteCount, tag) != 1) {
        throwOpenSslFailure("cipher final");
    }
}

Bytes AesGcm::open(ByteView combined, const SymmetricKey& key, ByteView associatedData) {
    // A box of exactly the overhead is valid and opens to an empty plaintext; for a shorter one
    // the unsigned subtraction below would wrap around.
    if (combined.size() < overhead) throw CryptoError(CryptoError::Case::malformedBox);
    ByteView nonce = combined.first(nonceByteCount);
    ByteView ciphertext = combined.subspan(nonceByteCount, combined.size() - overhead);
    ByteView tag = combined.last(tagByteCount);

    Context context = start(key, nonce, false);
    authenticate(context.get(), associatedData);
    Bytes plaintext(ciphertext.size());
    process(context.get(), ciphertext, plaintext.data());
    // OpenSSL takes the tag through a non-const pointer, hence the copy out of the read-only view.
    std::array<std::uint8_t, tagByteCount> expected{};
    std::copy(tag.begin(), tag.end(), expected.begin());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagByteCount, expected.data()) != 1 ||
        !finish(context.get())) {
        // The text was decrypted before its tag could be checked, so on a mismatch it is wiped and
        // never reaches the caller.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw CryptoError(CryptoError::Case::authenticationFailure);
    }
    return plaintext;
}

} // namespace platform::crypto

#pragma once

#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/SymmetricKey.hpp"

namespace platform::crypto {

// AES-GCM authenticated encryption with 128-, 192- or 256-bit keys (the key's size picks the
// variant), 12-byte nonces and 16-byte tags. A sealed box travels in its combined form:
// nonce, ciphertext, tag. Stateless and thread-safe.
class AesGcm {
public:
    static constexpr std::size_t nonceByteCount = 12;
    static constexpr std::size_t tagByteCount = 16;
    static constexpr std::size_t overhead = nonceByteCount + tagByteCount;

    // Encrypts under a fresh random nonce and returns the combined box.
    static Bytes seal(ByteView plaintext, const SymmetricKey& key, ByteView associatedData = {});

    // As seal, with the caller's nonce. For known-answer tests only: a nonce used twice under
    // one key lets anyone forge and read boxes.
    static Bytes sealWithNonce(ByteView plaintext, const SymmetricKey& key, ByteView nonce,
                               ByteView associatedData = {});

    // Seals into `box`, which must be exactly plaintext.size() + overhead bytes and must not
    // overlap the inputs; lets a caller build a larger message in one buffer. An empty `nonce`
    // draws a fresh random one; a given nonce is for known-answer tests only.
    static void sealInto(std::span<std::uint8_t> box, ByteView plaintext, const SymmetricKey& key,
                         ByteView associatedData, ByteView nonce = {});

    // Checks and decrypts a combined box. Throws CryptoError::Case::malformedBox for a box under
    // `overhead` bytes and CryptoError::Case::authenticationFailure when anything was altered.
    static Bytes open(ByteView combined, const SymmetricKey& key, ByteView associatedData = {});
};

} // namespace platform::crypto

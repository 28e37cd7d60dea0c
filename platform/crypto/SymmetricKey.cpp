/*
 * Keeps secret bytes in a vector and overwrites them before they are released or replaced.
 * Destructor and both assignments share wipe for this.
 */
#include "platform/crypto/SymmetricKey.hpp"

#include "platform/crypto/SecureRandom.hpp"

#include <openssl/crypto.h>

namespace platform::crypto {

SymmetricKey SymmetricKey::random(std::size_t byteCount) {
    SymmetricKey key{Bytes(byteCount)};
    SecureRandom::fill(key.bytes_);
    return key;
}

SymmetricKey::~SymmetricKey() { wipe(); }

SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) {
    if (this != &other) {
        // Wiping comes first because the assignment may free the old buffer. The self-check above
        // keeps a key from erasing itself.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SymmetricKey::SymmetricKey(SymmetricKey&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SymmetricKey::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    // Equal sizes keep the comparison in bounds; CRYPTO_memcmp's time does not depend on where the
    // bytes differ.
    return a.bytes_.size() == b.bytes_.size() && CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

} // namespace platform::crypto

#pragma once

#include "platform/crypto/Bytes.hpp"

namespace platform::crypto {

// Secret key material. The bytes are wiped when the key is destroyed or overwritten.
// A value type: copies are independent; not synchronised.
class SymmetricKey {
public:
    static constexpr std::size_t bits256 = 32; // bytes of a 256-bit key

    // A new key of `byteCount` bytes from the secure random source.
    static SymmetricKey random(std::size_t byteCount = bits256);

    explicit SymmetricKey(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey& other) = default;
    SymmetricKey& operator=(const SymmetricKey& other);
    SymmetricKey(SymmetricKey&& other) noexcept;
    SymmetricKey& operator=(SymmetricKey&& other) noexcept;

    ByteView bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

private:
    void wipe() noexcept;
    Bytes bytes_;
};

} // namespace platform::crypto

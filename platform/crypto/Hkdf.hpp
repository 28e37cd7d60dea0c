#pragma once

#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/SymmetricKey.hpp"

namespace platform::crypto {

// HKDF with SHA-256 (RFC 5869): extract with `salt` (empty means the hash length in zero
// bytes), then expand with `info` to `outputByteCount` bytes (at most 8160). Thread-safe.
class Hkdf {
public:
    static Bytes deriveBytes(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputByteCount);
    static SymmetricKey deriveKey(const SymmetricKey& inputKeyMaterial, ByteView salt, ByteView info,
                                  std::size_t outputByteCount);
};

} // namespace platform::crypto

#pragma once

#include "platform/crypto/DigestFunction.hpp"

namespace platform::crypto {

// SHA-256 (FIPS 180-4), 32-byte digests.
using Sha256 = DigestFunction<Hasher::Algorithm::sha256, 32>;

} // namespace platform::crypto

#pragma once

#include "platform/crypto/DigestFunction.hpp"

namespace platform::crypto {

// SHA-1 (FIPS 180-4), 20-byte digests. For content identifiers only, never for security.
using Sha1 = DigestFunction<Hasher::Algorithm::sha1, 20>;

} // namespace platform::crypto

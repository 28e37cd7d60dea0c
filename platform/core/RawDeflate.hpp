#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Raw DEFLATE streams (RFC 1951: no zlib header, no Adler-32 trailer), over zlib.
namespace platform::rawdeflate {

// The bytes of the one raw DEFLATE stream that `compressed` holds. A stream that is damaged,
// cut short or followed by further bytes throws PlatformError (file domain, code 259, a corrupt
// file) whose description names zlib's reason.
std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> compressed);

// `bytes` as one raw DEFLATE stream at the best compression. Throws PlatformError (file domain,
// code 512) when zlib cannot start or finish the stream.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes);

} // namespace platform::rawdeflate

#pragma once

#include "platform/crypto/Hasher.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace platform::crypto {

// A hash function with a fixed-size digest: one-shot helpers and an incremental form
// (update... then finalize, which also starts a new message). Sha1 and Sha256 are its
// instances. Not thread-safe: one owner per object; the static helpers are safe anywhere.
template <Hasher::Algorithm algorithm, std::size_t size> class DigestFunction {
public:
    static constexpr std::size_t byteCount = size;
    using Digest = std::array<std::uint8_t, size>;

    DigestFunction() : hasher_(algorithm) {}

    DigestFunction& update(ByteView bytes) {
        hasher_.update(bytes);
        return *this;
    }
    DigestFunction& update(std::string_view text) { return update(bytesOf(text)); }

    Digest finalize() {
        Digest digest{};
        hasher_.finalize(digest);
        return digest;
    }

    static Digest hash(ByteView bytes) { return DigestFunction().update(bytes).finalize(); }
    static Digest hash(std::string_view text) { return hash(bytesOf(text)); }

    // The digest of a file's whole content, read in chunks; throws PlatformError when it cannot be read.
    static Digest hashFile(const std::filesystem::path& path) {
        DigestFunction function;
        function.hasher_.updateFromFile(path);
        return function.finalize();
    }

private:
    Hasher hasher_;
};

} // namespace platform::crypto

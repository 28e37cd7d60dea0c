#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/crypto/Bytes.hpp"

#include <filesystem>
#include <memory>

namespace platform::crypto {

// An incremental message digest of a chosen algorithm. Sha1 and Sha256 wrap it with typed
// digests; it exists so both share one implementation. Not thread-safe: one owner at a time.
class Hasher {
public:
    enum class Algorithm { sha1, sha256 };

    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(ByteView bytes);
    // Writes the digest (digestSize() bytes) and starts a new, empty message.
    void finalize(std::span<std::uint8_t> digest);
    std::size_t digestSize() const;

    // Feeds the whole file, read in chunks of at most 1 MiB. Throws PlatformError on a read failure.
    void updateFromFile(files::FileSystem& files, const std::filesystem::path& path);
    void updateFromFile(const std::filesystem::path& path);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform::crypto

#pragma once

#include "platform/core/File.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

// A read-only file over bytes in memory, for readers that take a platform::files::File (fuzz
// targets and tests that feed exact bytes). Writes fail with EBADF. One thread at a time.
class MemoryFile final : public platform::files::File {
public:
    explicit MemoryFile(std::string bytes, std::filesystem::path path = "memory")
        : bytes_(std::move(bytes)), path_(std::move(path)) {}

    const std::filesystem::path& path() const override { return path_; }
    void write(std::span<const std::byte>) override { fail(); }
    std::size_t read(std::span<std::byte> into) override {
        const auto count = readAt(position_, into);
        position_ += count;
        return count;
    }
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> into) override {
        if (offset >= bytes_.size()) return 0;
        const auto count = std::min<std::size_t>(into.size(), bytes_.size() - offset);
        std::memcpy(into.data(), bytes_.data() + offset, count);
        return count;
    }
    void truncate(std::uint64_t) override { fail(); }
    void sync() override {}
    platform::files::FileStatus status() override {
        platform::files::FileStatus status;
        status.type = platform::files::FileType::regular;
        status.size = bytes_.size();
        return status;
    }
    bool tryLock() override { return true; }
    void close() override {}

private:
    [[noreturn]] void fail() const { throw platform::PlatformError::posix(EBADF, path_.string()); }

    std::string bytes_;
    std::filesystem::path path_;
    std::uint64_t position_ = 0;
};

} // namespace testsupport

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// One file of a repository listing: its path from the repository root ("/" between
// components), its listed size (-1 when the listing gave none) and the content digest the hub
// reports for it. A value type; equal when all fields are equal.
struct RemoteFile {
    // The hub's digest of a file: the SHA-256 of a large-file-storage file, or git's blob id
    // (SHA-1 of "blob <size>\0" + bytes) of a file kept in git; hexadecimal text as given.
    class ContentID {
    public:
        enum class Kind { lfsSHA256, gitBlobSHA1 };

        static ContentID lfsSHA256(std::string hex) { return ContentID(Kind::lfsSHA256, std::move(hex)); }
        static ContentID gitBlobSHA1(std::string hex) { return ContentID(Kind::gitBlobSHA1, std::move(hex)); }

        Kind kind() const { return kind_; }
        const std::string& value() const { return value_; }

        friend bool operator==(const ContentID&, const ContentID&) = default;

    private:
        ContentID(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
        Kind kind_;
        std::string value_;
    };

    std::string path;
    std::int64_t size = -1;
    std::optional<ContentID> contentID;

    friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

} // namespace norvox

#pragma once

#include <chrono>
#include <cstdint>

#include <sys/types.h>

namespace platform::files {

enum class FileType { regular, directory, symlink, other };

// Which item a status describes: the device holding it and its inode number there. Two items
// with equal identities are one file, whatever paths led to them (links, "..", bind mounts).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    // Device first, then inode: an order for sets of identities.
    friend bool operator<(const FileIdentity& a, const FileIdentity& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    }
};

// What stat(2) says about one item.
struct FileStatus {
    FileType type = FileType::other;
    std::uint64_t size = 0;                           // bytes (of a link: the length of its target text)
    mode_t permissions = 0;                           // the permission bits (07777)
    std::chrono::system_clock::time_point modified{}; // last modification of the content
    uid_t owner = 0;                                  // the user who owns it
    FileIdentity identity{};                          // device and inode
};

// Whether a status query looks through a symbolic link at the last path component.
enum class FollowLinks : bool { no, yes };

} // namespace platform::files

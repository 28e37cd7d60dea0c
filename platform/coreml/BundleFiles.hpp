#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Bounds-checked file access inside model bundles and packages (internal to the runtime).
// Every failure throws PlatformError (MLModelErrorDomain, io), with the POSIX error as the
// underlying error when there is one.
namespace platform::coreml::bundlefiles {

// The file `relativePath` names inside `root`. Refuses an absolute path, an empty, "." or
// ".." component, a backslash or NUL, and a path that leaves `root` through a link.
std::filesystem::path resolveInside(const std::filesystem::path& root, std::string_view relativePath);

// `length` bytes at `offset` of a regular file; refuses a range past the end.
std::vector<std::byte> readRange(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length);

// The whole of a regular file of at most `limit` bytes, as text.
std::string readLimited(const std::filesystem::path& file, std::uint64_t limit);

} // namespace platform::coreml::bundlefiles

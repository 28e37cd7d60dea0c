#pragma once

#include <optional>
#include <string>
#include <string_view>

// One whole gzip member held in memory, through zlib.
namespace lextide::fst {

// The unpacked bytes, or nothing for a bad header, bad deflate data or a checksum or length
// that does not match. The stored file name and time are ignored.
std::optional<std::string> gunzip(std::string_view member);
// A gzip member of `bytes` whose header carries the file name `storedName`.
std::string gzip(std::string_view bytes, const std::string& storedName);

} // namespace lextide::fst

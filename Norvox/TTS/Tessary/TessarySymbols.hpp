#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The Tessary symbol table: 178 Unicode scalars (blank "_", 16 punctuation marks, the ASCII
// letters, 109 IPA scalars), matched one scalar at a time. The apostrophe occurs twice and keeps
// its later identifier, 176, so 174 is never produced. Made once; any thread may call these.
namespace norvox::TessarySymbols {

const std::vector<char32_t>& symbols();

// The identifier of every scalar of `text` found in the table; others (combining marks not in
// it, digits, invalid bytes) are dropped.
std::vector<std::int32_t> sequence(std::string_view text);
// [0, a, 0, b, ..., z, 0]: 2n + 1 identifiers; [0] for none.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids);

} // namespace norvox::TessarySymbols

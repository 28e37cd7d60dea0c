#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Cuts text into Supertonic-3 chunks of at most `maxLen` user-perceived characters: paragraphs
// (blank lines) are never merged; a longer paragraph is packed by sentences (".", "!", "?" before
// white space, not after one of the abbreviations), a longer sentence by comma parts, a longer
// part by words; a single word longer than `maxLen` is a chunk of its own. Never fails. Pure
// functions over patterns compiled once; any thread may call them.
namespace norvox::Supertonic3TextChunker {

// "Dr.", "Mr.", ... "Ph.D.": a full stop after one of these does not end a sentence.
const std::vector<std::string>& abbreviations();

// Trimmed, non-empty chunks in order; none for blank text.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen);

} // namespace norvox::Supertonic3TextChunker

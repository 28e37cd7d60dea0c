#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The byte-level BPE steps the Chatterbox Nano and NeuTTS tokenizers share: the published
// GPT-2 byte-to-character table, one printable character per UTF-8 byte of a piece, and the
// merge loop (lowest rank first, leftmost among equal ranks, one merge per pass), which the
// multilingual Chatterbox tokenizer runs over Unicode scalars too. Pure functions; the table
// is built by the caller and kept as its own.
struct ByteLevelBpe {
    ByteLevelBpe() = delete;

    using ByteChars = std::array<std::string, 256>;
    using MergeRanks = std::unordered_map<std::string, std::int64_t>; // "left right" -> rank

    // Bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF map to the same code point; the other 68, in
    // increasing order, to U+0100 ... U+0143 (UTF-8 encoded).
    static ByteChars bytesToUnicode();
    // One symbol per byte of `piece`.
    static std::vector<std::string> mapBytes(std::string_view piece, const ByteChars& byteChars);
    static std::vector<std::string> bpe(std::vector<std::string> symbols, const MergeRanks& ranks);
};

} // namespace norvox

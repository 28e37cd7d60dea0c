/*
 * Represents text as one symbol per byte, then joins neighbouring symbols by rank.
 */
#include "Norvox/TTS/Common/ByteLevelBpe.hpp"

#include "Norvox/Foundation/RankedPairMerge.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {

ByteLevelBpe::ByteChars ByteLevelBpe::bytesToUnicode() {
    ByteChars table;
    char32_t next = 0x100;
    for (int byte = 0; byte < 256; ++byte) {
        // Bytes outside these ranges take the next code point from U+0100 in turn. Space (0x20) is
        // the 33rd of them and becomes U+0120; 0xAD is the last and becomes U+0143.
        const bool printable = (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
        const char32_t character = printable ? static_cast<char32_t>(byte) : next++;
        table[static_cast<std::size_t>(byte)] = platform::unicode::fromCodePoints({character});
    }
    return table;
}

std::vector<std::string> ByteLevelBpe::mapBytes(std::string_view piece, const ByteChars& byteChars) {
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    // The cast matters where char is signed: bytes from 0x80 up would otherwise give a negative
    // index.
    for (const char byte : piece)
        symbols.push_back(byteChars[static_cast<unsigned char>(byte)]);
    return symbols;
}

std::vector<std::string> ByteLevelBpe::bpe(std::vector<std::string> symbols, const MergeRanks& ranks) {
    return RankedPairMerge::merge(
        std::move(symbols),
        [&ranks](const std::string& left, const std::string& right) -> std::optional<std::int64_t> {
            // The key has the form of a merges line. Symbols from mapBytes hold no raw space, so
            // the separator is unambiguous.
            const auto rank = ranks.find(left + " " + right);
            if (rank == ranks.end()) return std::nullopt;
            return rank->second;
        },
        RankedPairMerge::Order::oneAtATime);
}

} // namespace norvox

#include "Norvox/TTS/Common/ByteLevelBpe.hpp"

#include "platform/core/Unicode.hpp"

#include <limits>

namespace norvox {

ByteLevelBpe::ByteChars ByteLevelBpe::bytesToUnicode() {
    ByteChars table;
    char32_t next = 0x100;
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
        const char32_t character = printable ? static_cast<char32_t>(byte) : next++;
        table[static_cast<std::size_t>(byte)] = platform::unicode::fromCodePoints({character});
    }
    return table;
}

std::vector<std::string> ByteLevelBpe::mapBytes(std::string_view piece, const ByteChars& byteChars) {
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    for (const char byte : piece)
        symbols.push_back(byteChars[static_cast<unsigned char>(byte)]);
    return symbols;
}

std::vector<std::string> ByteLevelBpe::bpe(std::vector<std::string> symbols, const MergeRanks& ranks) {
    while (symbols.size() >= 2) {
        auto best = std::numeric_limits<std::int64_t>::max();
        std::size_t bestIndex = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = ranks.find(symbols[i] + " " + symbols[i + 1]);
            if (rank != ranks.end() && rank->second < best) {
                best = rank->second;
                bestIndex = i;
            }
        }
        if (bestIndex == symbols.size()) break;
        symbols[bestIndex] += symbols[bestIndex + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestIndex) + 1);
    }
    return symbols;
}

} // namespace norvox

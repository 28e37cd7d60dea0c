/*
 * Splits text by moving a window of units along it. The text is first cut into byte ranges, one
 * per unit, so lengths and cuts are counted in units while the pieces are taken as slices of the
 * original bytes. Each round looks backward from the window's end for a place to cut, stores the
 * trimmed piece and skips the white space that follows.
 */
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"

#include "platform/core/ByteRange.hpp"
#include "platform/core/Unicode.hpp"

#include <stdexcept>

namespace norvox::PhonemeChunker {
namespace {

namespace unicode = platform::unicode;
using platform::ByteRange;

// A unit is white space when its first code point has the White_Space property.
bool isWhiteSpaceUnit(std::string_view text, ByteRange unit) {
    std::size_t offset = unit.begin;
    return unicode::isWhiteSpace(unicode::nextCodePoint(text, offset));
}

// Joins units [first, last) and keeps them, trimmed of white space and line breaks, unless
// nothing is left.
void appendChunk(std::string_view text, const std::vector<ByteRange>& units, std::size_t first, std::size_t last,
                 std::vector<std::string>& chunks) {
    // Needs first < last; the units adjoin, so one slice from the first to the last is their join.
    const auto joined = text.substr(units[first].begin, units[last - 1].end - units[first].begin);
    const auto trimmed = unicode::trimming(joined, unicode::isWhiteSpace);
    if (!trimmed.empty()) chunks.emplace_back(trimmed);
}

} // namespace

const BoundarySet& defaultBoundaryPunctuation() {
    static const BoundarySet boundaries{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return boundaries;
}

std::vector<std::string> chunk(std::string_view text, std::int64_t maxLength, const BoundarySet& boundaryPunctuation,
                               bool countsUnicodeScalars) {
    if (maxLength < 1) {
        throw std::invalid_argument("PhonemeChunker: maxLength must be at least 1, got " + std::to_string(maxLength));
    }
    const auto units = countsUnicodeScalars ? unicode::codePointRanges(text) : unicode::graphemeRanges(text);
    const auto count = units.size();
    const auto limitLength = static_cast<std::size_t>(maxLength);
    std::vector<std::string> chunks;
    if (count == 0) return chunks;
    if (limitLength >= count) {
        appendChunk(text, units, 0, count, chunks);
        return chunks;
    }
    const auto isWhiteSpace = [&](std::size_t i) { return isWhiteSpaceUnit(text, units[i]); };
    const auto isBoundary = [&](std::size_t i) { return boundaryPunctuation.contains(units[i].of(text)); };

    std::size_t start = 0;
    while (start < count && isWhiteSpace(start))
        ++start;
    // `start` stays at or below `count`, so the unsigned difference cannot wrap.
    while (count - start > limitLength) {
        const auto limit = start + limitLength;
        auto cut = limit;
        // Stops above `start`, so with a limit of 1 it does not run and the cut is one unit on.
        // With "ab, cd ef" and a limit of 5 the blank at 3 sets the cut to 4, giving "ab," and
        // then "cd ef".
        for (auto i = limit - 1; i > start; --i) {
            if (isWhiteSpace(i) || isBoundary(i)) {
                cut = i + 1;
                break;
            }
        }
        appendChunk(text, units, start, cut, chunks);
        start = cut;
        while (start < count && isWhiteSpace(start))
            ++start;
    }
    // Skipping white space may have used up the text, and appendChunk must not get an empty range.
    if (start < count) appendChunk(text, units, start, count, chunks);
    return chunks;
}

} // namespace norvox::PhonemeChunker

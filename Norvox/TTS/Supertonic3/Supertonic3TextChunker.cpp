/*
 * Breaks text into chunks in falling steps: chunk() cuts at blank lines and keeps a paragraph that
 * fits, while pack() fills chunks greedily from the pieces of a longer one. A piece that is still
 * too long goes back into pack() one level down, from sentences to comma parts to words, so pack()
 * nests at most three calls deep. The levels append to one shared output list, which keeps the
 * chunks in text order.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox::Supertonic3TextChunker {
namespace {

namespace unicode = platform::unicode;
using Pieces = std::vector<std::string>;

// Limits are measured in graphemes, not bytes, so an accented letter counts as 1 however many
// bytes it takes.
std::int64_t length(std::string_view text) { return static_cast<std::int64_t>(unicode::graphemeCount(text)); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pieces between the matches of `pattern`; the text after the last match only when non-empty.
Pieces splitOn(std::string_view text, const platform::Regex& pattern) {
    Pieces pieces;
    std::size_t start = 0;
    for (const auto& match : pattern.allMatches(text)) {
        pieces.emplace_back(text.substr(start, match.range().begin - start));
        start = match.range().end;
    }
    if (start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
}

// A match normally ends a sentence, and the white space after the mark stays on the piece for
// pack() to trim. When the mark belongs to an abbreviation, `start` is left alone and the sentence
// runs on to the next match: "Dr. Lee left. He sat" is not cut after "Dr." and gives "Dr. Lee
// left. " and "He sat".
Pieces sentences(std::string_view text) {
    static const platform::Regex pattern("([.!?])\\s+");
    Pieces found;
    std::size_t start = 0;
    for (const auto& match : pattern.allMatches(text)) {
        const auto range = match.range();
        const auto mark = text.substr(match.group(1)->begin, match.group(1)->size());
        const auto candidate =
            std::string(unicode::trimming(text.substr(start, range.begin - start), unicode::isSpaceOrTab)) +
            std::string(mark);
        // The comparison is case-sensitive and includes the mark, so a candidate ending in "!" or
        // "?" cannot match: the listed abbreviations all end in a full stop.
        const auto& known = abbreviations();
        if (std::any_of(known.begin(), known.end(), [&](const std::string& a) { return endsWith(candidate, a); })) {
            continue;
        }
        found.emplace_back(text.substr(start, range.end - start));
        start = range.end;
    }
    if (start < text.size()) found.emplace_back(text.substr(start));
    if (found.empty()) found.emplace_back(text);
    return found;
}

// Commas are left out of the parts; pack() puts one back through its separator when it joins two
// parts. Neighbouring commas give empty parts, which pack() skips: "a,,b" gives "a", "" and "b".
Pieces commaParts(std::string_view text) {
    Pieces parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1)
        parts.emplace_back(text.substr(start, comma - start));
    parts.emplace_back(text.substr(start));
    return parts;
}

Pieces words(std::string_view text) {
    static const platform::Regex pattern("\\S+");
    Pieces found;
    for (const auto& match : pattern.allMatches(text))
        found.emplace_back(text.substr(match.range().begin, match.range().size()));
    return found;
}

enum class Level { sentence, comma, word };

// Packs the pieces of `text` at `level` into `out`, handing over-long pieces to the next level.
void pack(std::string_view text, Level level, std::int64_t maxLen, Pieces& out) {
    const auto pieces = level == Level::sentence ? sentences(text)
                        : level == Level::comma  ? commaParts(text)
                                                 : words(text);
    const std::string separator = level == Level::comma ? ", " : " ";
    const auto separatorLength = static_cast<std::int64_t>(separator.size());
    std::string running;
    const auto flush = [&] {
        if (auto trimmed = unicode::trimmed(running); !trimmed.empty()) out.push_back(std::move(trimmed));
        running.clear();
    };
    for (const auto& raw : pieces) {
        const auto piece = unicode::trimmed(raw);
        if (piece.empty()) continue;
        const auto pieceLength = length(piece);
        if (pieceLength > maxLen && level != Level::word) {
            // What has been gathered so far must go out before the recursion appends its own
            // chunks, or the text would change order. `running` is then empty, so the next piece
            // starts a new chunk.
            flush();
            pack(piece, level == Level::sentence ? Level::comma : Level::word, maxLen, out);
        } else if (running.empty()) {
            running = piece;
        } else if (length(running) + separatorLength + pieceLength <= maxLen) {
            // With maxLen 10, a running "abcd" takes a piece of 5 (4 + 1 + 5 = 10), but a piece of
            // 6 makes 11 and starts the next chunk.
            running += separator + piece;
        } else {
            flush();
            running = piece;
        }
    }
    flush();
}

} // namespace

const std::vector<std::string>& abbreviations() {
    static const std::vector<std::string> list{"Dr.", "Mr.",   "Mrs.", "Ms.",   "Prof.", "Sr.",  "Jr.",
                                               "St.", "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                               "Co.", "Corp.", "etc.", "vs.",   "i.e.",  "e.g.", "Ph.D."};
    return list;
}

std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen) {
    const auto trimmed = unicode::trimmed(text);
    if (trimmed.empty()) return {};
    // White space in the pattern includes line breaks, so several blank lines in a row, or lines
    // holding only spaces, count as one break.
    static const platform::Regex paragraphBreak("\\n\\s*\\n");
    auto paragraphs = splitOn(trimmed, paragraphBreak);
    if (paragraphs.empty()) paragraphs.push_back(trimmed);
    Pieces chunks;
    for (const auto& raw : paragraphs) {
        const auto paragraph = unicode::trimmed(raw);
        if (paragraph.empty()) continue;
        // A paragraph that fits keeps its single line breaks. A maxLen of 0 or less sends each
        // paragraph down to words, one per chunk.
        if (length(paragraph) > maxLen)
            pack(paragraph, Level::sentence, maxLen, chunks);
        else
            chunks.push_back(paragraph);
    }
    return chunks;
}

} // namespace norvox::Supertonic3TextChunker

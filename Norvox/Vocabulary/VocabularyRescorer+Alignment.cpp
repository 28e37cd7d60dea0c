// Word timings from token timings, and where each word stands in the transcript text.
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "Norvox/Vocabulary/WordBoundary.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Tokens that carry no text. buildWordTimings passes over them, but remembers them because they
// break a word's run of token indices.
bool isSkippedToken(const std::string& token) { return token.empty() || token == "<blank>" || token == "<pad>"; }

bool isIn(std::string_view character, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool isLeadingQuotation(std::string_view c) {
    return isIn(c, {"\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"});
}
bool isTrailingQuotation(std::string_view c) {
    return isIn(c, {"\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"});
}
bool isTrailingSentencePunctuation(std::string_view c) {
    return isIn(c, {".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"});
}
bool isTechnicalPunctuation(std::string_view c) {
    return isIn(c, {"#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"});
}

// Empty input gives U+0000, which is neither a letter nor a number.
char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    return character.empty() ? U'\0' : unicode::nextCodePoint(character, offset);
}

// A letter or a number, judged by the character's first scalar.
bool isLetterOrNumber(std::string_view character) {
    const auto c = firstScalar(character);
    return unicode::isAlphabetic(c) || unicode::hasNumericType(c);
}

// Whether a range may begin or end with this character. Beyond letters, numbers and technical
// punctuation, it accepts characters whose non-mark scalars are all math or currency symbols, so
// the "+" ending "C++" passes and "(" does not.
bool isSafeLexicalBoundary(std::string_view character) {
    if (isLetterOrNumber(character) || isTechnicalPunctuation(character)) return true;
    bool sawNonMark = false;
    for (std::size_t offset = 0; offset < character.size();) {
        const auto c = unicode::nextCodePoint(character, offset);
        if (unicode::isMark(c)) continue;
        if (!unicode::isMathSymbol(c) && !unicode::isCurrencySymbol(c)) return false;
        sawNonMark = true;
    }
    // A character made of marks alone has no base to judge and is refused.
    return sawNonMark;
}

// A text as its characters (views of its own bytes, an invalid byte standing as a character of
// its own), with the byte offset of each character position (one more than there are
// characters: the last is the text's length).
struct CharacterText {
    std::vector<std::string_view> characters;
    std::vector<std::size_t> offsets;

    // The views point into `text`, so its bytes must outlive this object. The reserve relies on
    // `offsets` holding at least one entry, even for empty text.
    explicit CharacterText(std::string_view text) : offsets(unicode::graphemeBoundaries(text)) {
        characters.reserve(offsets.size() - 1);
        for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
            characters.push_back(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
    }
    std::size_t size() const { return characters.size(); }
    // The character position at byte `offset`, when a character starts (or the text ends) there.
    std::optional<std::size_t> positionAt(std::size_t offset) const {
        // The offsets ascend, so a binary search finds the position; an offset inside a character
        // is not in the list and gives none.
        const auto it = std::lower_bound(offsets.begin(), offsets.end(), offset);
        if (it == offsets.end() || *it != offset) return std::nullopt;
        return static_cast<std::size_t>(it - offsets.begin());
    }
};

// The UTF-8 range of characters [a, b) without wrapping quotation marks and trailing sentence
// punctuation, when both remaining ends are safe to cut at.
std::optional<IndexRange> lexicalUTF8Range(std::size_t a, std::size_t b, const CharacterText& text) {
    if (a >= b) return std::nullopt;
    // Only quotation marks are stripped in front, so the dot of ".NET" stays.
    while (isLeadingQuotation(text.characters[a])) {
        if (++a >= b) return std::nullopt;
    }
    // Quotes and punctuation are stripped in one loop because they can alternate: for "hello." in
    // quotes, the closing quote goes first, then the full stop. A word with nothing left has no
    // range.
    while (isTrailingQuotation(text.characters[b - 1]) || isTrailingSentencePunctuation(text.characters[b - 1])) {
        if (a >= --b) return std::nullopt;
    }
    if (!isSafeLexicalBoundary(text.characters[a]) || !isSafeLexicalBoundary(text.characters[b - 1])) {
        return std::nullopt;
    }
    return IndexRange{text.offsets[a], text.offsets[b]};
}

} // namespace

// Joins tokens into words, each with the start of its first token, the end of its last and, if no
// skipped token lies inside, its half-open token range. With ▁ marking word starts, "▁he", "llo"
// gives "hello" with range [0, 2); a blank between the two gives the same word without a range.
std::vector<VocabularyRescorer::WordTiming>
VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0, end = 0;
    std::size_t first = 0, last = 0;
    bool contiguous = true, skipped = false;
    // Emits the word built so far. Whitespace alone is dropped; `current` is not cleared here, as
    // the caller overwrites it or is finished.
    const auto flush = [&] {
        auto word = texttrimming::trimmingWhitespaces(current);
        if (word.empty()) return;
        words.push_back({std::move(word), start, end,
                         contiguous ? std::optional<IndexRange>(IndexRange{first, last + 1}) : std::nullopt});
    };
    for (std::size_t k = 0; k < tokenTimings.size(); ++k) {
        const auto& token = tokenTimings[k];
        if (isSkippedToken(token.token)) {
            skipped = true;
            continue;
        }
        // The first token starts a word even without a boundary mark. If stripping the mark leaves
        // nothing, the next token starts the word afresh, with its own time and index.
        if (!isWordBoundary(token.token) && !current.empty()) {
            current += token.token;
            if (skipped) contiguous = false;
        } else {
            flush();
            current = stripWordBoundaryPrefix(token.token);
            start = token.startTime;
            first = k;
            contiguous = true;
        }
        // Cleared after each text token, so a blank between two words costs neither of them its
        // range.
        skipped = false;
        last = k;
        end = token.endTime;
    }
    // The last word has no following boundary to emit it.
    flush();
    return words;
}

// Joins the words' token ranges into one, only when the words are consecutive and their tokens
// touch. [0, 2) and [2, 3) give [0, 3); with a skipped token at 2 the second word starts at 3 and
// the result is none.
std::optional<IndexRange> VocabularyRescorer::tokenRange(const std::vector<std::size_t>& wordIndices,
                                                         const std::vector<WordTiming>& wordTimings) {
    if (wordIndices.empty()) return std::nullopt;
    for (auto index : wordIndices) {
        if (index >= wordTimings.size()) return std::nullopt;
    }
    auto range = wordTimings[wordIndices.front()].tokenRange;
    if (!range) return std::nullopt;
    for (std::size_t i = 1; i < wordIndices.size(); ++i) {
        const auto& next = wordTimings[wordIndices[i]].tokenRange;
        if (wordIndices[i] != wordIndices[i - 1] + 1 || !next || next->lower != range->upper) return std::nullopt;
        range->upper = next->upper;
    }
    return range;
}

std::optional<VocabularyRescorer::NearestWord>
VocabularyRescorer::nearestWord(const std::vector<WordTiming>& wordTimings, double center) {
    std::optional<NearestWord> nearest;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        const double delta = std::fabs((wordTimings[i].startTime + wordTimings[i].endTime) / 2 - center);
        // Compares midpoints. The strict test keeps the earlier word on a tie: for words at 0–1 s
        // and 1–2 s and a centre of 1.0, index 0 wins.
        if (!nearest || delta < nearest->delta) nearest = NearestWord{i, delta};
    }
    return nearest;
}

std::optional<std::string> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    if (utf8Range.lower > utf8Range.upper || utf8Range.upper > text.size()) return std::nullopt;
    const CharacterText characters(text);
    // Refuses to cut inside a character: in e + U+0301, the range [0, 1) gives none.
    if (!characters.positionAt(utf8Range.lower) || !characters.positionAt(utf8Range.upper)) return std::nullopt;
    return std::string(text.substr(utf8Range.lower, utf8Range.upper - utf8Range.lower));
}

// Places the words in the text in order, by a depth-first search on an explicit stack, and trusts
// the result only if exactly one placement exists. Between words it may pass over characters, but
// never a letter or number. In "a -- b" the words "a", "-", "b" fit twice, since either dash will
// do, so all ranges are absent.
std::vector<std::optional<IndexRange>>
VocabularyRescorer::alignBaseWordsToUTF8Ranges(std::string_view baseText, const std::vector<std::string>& baseWords) {
    const auto n = baseWords.size();
    std::vector<std::optional<IndexRange>> none(n);
    // An empty word would match at every position, so it rules out the whole alignment.
    if (n == 0 || std::any_of(baseWords.begin(), baseWords.end(), [](const auto& w) { return w.empty(); })) return none;
    // Words are placed by their bytes; in a text that is not UTF-8 no place is trustworthy.
    if (!unicode::isValidUtf8(baseText)) return none;

    const CharacterText text(baseText);
    const auto length = text.size();
    // The first letter or number at or after each position (the end when there is none).
    std::vector<std::size_t> nextLexical(length + 1, length);
    // Filled from the end, so each entry can reuse the one after it: "a - b" gives 0, 4, 4, 4, 4,
    // 5.
    for (auto p = length; p-- > 0;)
        nextLexical[p] = isLetterOrNumber(text.characters[p]) ? p : nextLexical[p + 1];

    // What remains to be placed depends only on the next word and the position reached, so this
    // pair can identify a dead end.
    struct State {
        std::size_t wordIndex;
        std::size_t cursor;
        bool operator<(const State& other) const {
            return std::tie(wordIndex, cursor) < std::tie(other.wordIndex, other.cursor);
        }
    };
    // One level of the search: `next` is the start position to try, `limit` the last one allowed,
    // and `alignmentsAtEntry` shows on leaving whether anything below succeeded.
    struct Frame {
        State state;
        std::size_t limit;
        std::optional<std::size_t> next;
        int alignmentsAtEntry;
    };
    std::vector<Frame> stack{{{0, 0}, nextLexical[0], 0, 0}};
    std::vector<std::pair<std::size_t, std::size_t>> path; // one character range per placed word
    // Dead ends are remembered so that different paths reaching the same state do not search it
    // again.
    std::set<State> failed;
    int alignments = 0; // 0, 1, or 2 for "more than one"
    std::vector<std::pair<std::size_t, std::size_t>> firstAlignment;

    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.state.wordIndex < n && frame.next && *frame.next < length) {
            const auto at = *frame.next;
            // Advanced before the push below, which may move the frames and leave `frame`
            // dangling. The first letter or number may itself be a start, but nothing beyond it.
            frame.next = at < frame.limit ? std::optional<std::size_t>(at + 1) : std::nullopt;
            const auto& word = baseWords[frame.state.wordIndex];
            if (baseText.compare(text.offsets[at], word.size(), word) != 0) continue;
            // A byte match can end inside a character, as "e" does against e + U+0301; that is no
            // match.
            const auto end = text.positionAt(text.offsets[at] + word.size());
            if (!end) continue;
            const State next{frame.state.wordIndex + 1, *end};
            if (failed.contains(next)) continue;
            path.emplace_back(at, *end);
            stack.push_back({next, nextLexical[*end], *end, alignments});
            continue;
        }
        if (frame.state.wordIndex < n) {
            // Only a state that added no alignment is a dead end. One that succeeded must stay
            // open, because reaching it by another path is a second alignment.
            if (alignments == frame.alignmentsAtEntry) failed.insert(frame.state);
        } else if (frame.limit == length) {
            // All words are placed and no letter or number is left over. Only the first placement
            // is kept, as a second one voids the result.
            if (alignments == 0) firstAlignment = path;
            ++alignments;
        }
        stack.pop_back();
        if (!path.empty()) path.pop_back(); // the popped frame's word (the first frame has none)
        // Two placements already settle the answer, so the search stops early.
        if (alignments > 1) return none;
    }
    if (alignments != 1) return none;
    std::vector<std::optional<IndexRange>> ranges;
    ranges.reserve(n);
    // A uniquely placed word can still lack a range, if stripping leaves nothing or an end is
    // unsafe; the other words keep theirs.
    for (const auto& [a, b] : firstAlignment)
        ranges.push_back(lexicalUTF8Range(a, b, text));
    return ranges;
}

} // namespace norvox

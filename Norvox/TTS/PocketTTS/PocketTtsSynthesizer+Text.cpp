// The text side of PocketTTS synthesis: cleaning, normalising and cutting text into chunks.
#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace norvox::PocketTtsSynthesizer {
namespace {

namespace unicode = platform::unicode;
using namespace std::string_view_literals;

// Lower case, without the final period.
constexpr std::array abbreviations{
    "dr"sv,  "mr"sv,   "mrs"sv,  "ms"sv,   "prof"sv, "sr"sv,     "jr"sv,   "st"sv,  "vs"sv,  "etc"sv, "inc"sv, "ltd"sv,
    "co"sv,  "corp"sv, "dept"sv, "univ"sv, "govt"sv, "approx"sv, "avg"sv,  "est"sv, "gen"sv, "gov"sv, "hon"sv, "sgt"sv,
    "cpl"sv, "pvt"sv,  "capt"sv, "lt"sv,   "col"sv,  "maj"sv,    "cmdr"sv, "adm"sv, "rev"sv, "sen"sv, "rep"sv,
};
// Used instead of the table above, not on top of it: "mr" counts as an abbreviation in every
// language but French.
constexpr std::array frenchAbbreviations{
    "m"sv,    "mm"sv,  "mme"sv, "mmes"sv, "mlle"sv, "mlles"sv, "mtre"sv, "mtres"sv, "dr"sv,   "drs"sv,
    "pr"sv,   "prs"sv, "me"sv,  "mes"sv,  "st"sv,   "ste"sv,   "sts"sv,  "stes"sv,  "etc"sv,  "cf"sv,
    "ibid"sv, "op"sv,  "cit"sv, "ndlr"sv, "nb"sv,   "p"sv,     "pp"sv,   "vol"sv,   "chap"sv, "tome"sv,
    "fig"sv,  "av"sv,  "bd"sv,  "bld"sv,  "rte"sv,  "no"sv,    "nos"sv,
};
// Pins the table sizes, so adding or removing an entry must change the number here too.
static_assert(abbreviations.size() == 35 && frenchAbbreviations.size() == 37);

// Expects a word already in lower case and without its period; the comparison is exact.
bool isAbbreviation(std::string_view lowerWord, PocketTtsLanguage language) {
    const auto matches = [lowerWord](std::string_view entry) { return entry == lowerWord; };
    if (language == PocketTtsLanguage::french24L) return std::ranges::any_of(frenchAbbreviations, matches);
    return std::ranges::any_of(abbreviations, matches);
}

// The first code point of a user-perceived character; a character's properties are its first
// scalar's.
char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    // Empty stands for "no neighbour" at either end of a text; it becomes U+0000, which is neither
    // a number nor a letter.
    return character.empty() ? U'\0' : unicode::nextCodePoint(character, offset);
}

bool isNumeric(std::string_view character) { return unicode::hasNumericType(firstScalar(character)); }
bool isLetterCharacter(std::string_view character) { return unicode::isAlphabetic(firstScalar(character)); }
bool isWhiteSpaceCharacter(std::string_view character) { return unicode::isWhiteSpace(firstScalar(character)); }

// Upper case as a character: one upper-case scalar, or a cased text that upper-casing keeps.
bool isUppercaseCharacter(std::string_view character) {
    if (unicode::codePointCount(character) == 1) return unicode::isUppercase(firstScalar(character));
    // The second test rules out characters without case, which upper-casing also leaves unchanged.
    return unicode::uppercased(character) == character && unicode::lowercased(character) != character;
}

std::string trimmedHorizontally(std::string_view text) {
    return std::string(unicode::trimming(text, unicode::isSpaceOrTab));
}

// The views point into `text`, so they must not be used after that string is changed or destroyed.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    for (const auto range : unicode::graphemeRanges(text))
        result.push_back(range.of(text));
    return result;
}

// The non-empty pieces of `text` between U+0020 spaces.
std::vector<std::string_view> spaceWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further space the word runs to the end of the text; `start` then becomes size
        // + 1, which ends the loop. Two spaces in a row give end == start and add nothing.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Counts the steps from white space into a word, so runs of separators count once. Unlike
// spaceWords(), it also separates at tabs, line feeds and other Unicode white space.
std::size_t whitespaceWordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    for (const auto character : characters(text)) {
        const bool separator = isWhiteSpaceCharacter(character);
        if (!separator && !inWord) ++count;
        inWord = !separator;
    }
    return count;
}

std::string joinedBySpaces(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Every run of the regular expression class "\s" (tab, line feed, form feed, carriage return and
// the separators Z*) as one space.
std::string collapsingWhiteSpace(std::string_view text) {
    static const platform::Regex whiteSpaceRun("\\s+");
    std::string result;
    std::size_t copied = 0;
    for (const auto& match : whiteSpaceRun.allMatches(text)) {
        // `copied` is the end of the last run replaced; the text between two runs is taken over
        // unchanged, and the tail follows after the loop.
        result.append(text.substr(copied, match.range().begin - copied));
        result += ' ';
        copied = match.range().end;
    }
    result.append(text.substr(copied));
    return result;
}

// Steps shared by normalisation and chunking: trim, straighten quotes, the French replacements,
// collapse white space.
std::string cleaned(std::string_view text, PocketTtsLanguage language) {
    // Trimming comes first, so white space at the ends disappears instead of being collapsed to
    // one space.
    std::string result = unicode::trimmed(text);
    for (const auto quote : {"\u2018"sv, "\u2019"sv})
        result = replacingAll(std::move(result), quote, "'");
    for (const auto quote : {"\u201C"sv, "\u201D"sv})
        result = replacingAll(std::move(result), quote, "\"");
    if (language == PocketTtsLanguage::french24L) {
        for (const auto quote : {"\u00AB"sv, "\u00BB"sv})
            result = replacingAll(std::move(result), quote, "\"");
        for (const auto space : {"\u00A0"sv, "\u202F"sv})
            result = replacingAll(std::move(result), space, " ");
    }
    return collapsingWhiteSpace(result);
}

// The sentence finishing of normalisation: no trailing clause marks, trimmed, a capital first
// letter, a closing mark.
std::string finishedSentence(std::string text) {
    // Takes off one mark per pass, so "well,;" becomes "well" and ends up as "Well.".
    while (!text.empty()) {
        const auto last = characters(text).back();
        if (last != "," && last != ";" && last != ":") break;
        text.resize(text.size() - last.size());
    }
    text = trimmedHorizontally(text);
    // A text of nothing but clause marks is empty by now and gets no period.
    if (text.empty()) return text;
    const auto parts = characters(text);
    if (isLetterCharacter(parts.front())) {
        // The rest is cut at the byte size of the old letter, as upper-casing may change the
        // length. The right side is complete before `text` is assigned, so the views in `parts`
        // are still valid while it is built.
        text = unicode::uppercased(parts.front()) + text.substr(parts.front().size());
    }
    const auto last = characters(text).back();
    if (last != "." && last != "!" && last != "?") text += '.';
    return text;
}

std::int64_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// Whether `candidate`, normalised, stays within the token budget and fits the cache.
bool passes(std::string_view candidate, bool isMidSentence, const ChunkBudget& budget) {
    // Measures the normalised form and not the raw candidate, because the added period and the
    // padding of short texts cost tokens as well.
    const std::string normalized = normalizeText(candidate, isMidSentence, budget.language).text;
    const std::int64_t tokens = tokenCount(budget.tokenizer, normalized);
    if (tokens > budget.maxTokens) return false;
    // Voice, text and speech share one cache. With the voice at 126, 40 tokens and 20 words, the
    // speech needs ceil((10 + 2) × 12.5) = 150 positions, and 126 + 40 + 150 = 316 fits into 512.
    // Without a voice position only the token limit counts.
    return !budget.voiceCachePosition ||
           *budget.voiceCachePosition + tokens + estimateRequiredCacheFrames(normalized) <=
               PocketTtsConstants::kvCacheMaxLen;
}

// Cuts `text` into pieces after each character for which `closes(current, previous, character,
// next)` holds, `current` being the piece so far with the character; pieces are trimmed of horizontal white space and
// kept when not empty.
template <typename Closes> std::vector<std::string> cutAfter(std::string_view text, Closes closes) {
    const auto parts = characters(text);
    std::vector<std::string> pieces;
    std::string current;
    const auto close = [&] {
        if (auto piece = trimmedHorizontally(current); !piece.empty()) pieces.push_back(std::move(piece));
        current.clear();
    };
    for (std::size_t index = 0; index < parts.size(); ++index) {
        // The character is added before `closes` is asked, so a closing mark stays with the piece
        // it ends.
        current += parts[index];
        const std::string_view previous = index > 0 ? parts[index - 1] : std::string_view{};
        const std::string_view next = index + 1 < parts.size() ? parts[index + 1] : std::string_view{};
        if (closes(current, previous, parts[index], next)) close();
    }
    // Collects what follows the last cut; a text without any cut comes back as one trimmed piece.
    close();
    return pieces;
}

// Whether the "." that ends `sentence` closes it: not after an abbreviation of the language, an
// upper-case initial, or before a digit.
bool periodCloses(std::string_view sentence, std::string_view next, PocketTtsLanguage language) {
    std::string body = trimmedHorizontally(sentence);
    // Callers ask only once the "." has been appended, so the trimmed text has at least that one
    // character to remove.
    body.pop_back(); // the "." just added
    const auto words = spaceWords(body);
    // There are no words when the piece is a lone "."; the last word is then the empty body, which
    // matches neither test below. For "Ask Dr." the last word is "Dr", found in lower case as
    // "dr", so no cut is made.
    const std::string_view lastWord = words.empty() ? std::string_view(body) : words.back();
    if (isAbbreviation(unicode::lowercased(lastWord), language)) return false;
    // Keeps "J. Smith" together. A sentence that ends in a single capital, as in "Plan B. Then",
    // is likewise not cut there.
    if (unicode::graphemeCount(lastWord) == 1 && isUppercaseCharacter(lastWord)) return false;
    // Only the character directly after the period counts: "3.14" stays whole, while "in 3. 14" is
    // cut.
    return !isNumeric(next);
}

} // namespace

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    std::string result = cleaned(text, language);
    // A piece from inside a sentence keeps its first letter and its ending as they are and is
    // never padded, however short.
    if (isMidSentence) return {std::move(result), PocketTtsConstants::longTextExtraFrames};
    result = finishedSentence(std::move(result));
    // Words are counted before the padding is added: "hello there" has two, so it becomes eight
    // spaces and "Hello there.".
    if (spaceWords(result).size() < PocketTtsConstants::shortTextWordThreshold) {
        return {std::string(8, ' ') + result, PocketTtsConstants::shortTextPadFrames};
    }
    return {std::move(result), PocketTtsConstants::longTextExtraFrames};
}

std::int64_t estimateRequiredCacheFrames(std::string_view text) {
    const double words = static_cast<double>(whitespaceWordCount(text));
    // Rounds up, since this is a reserve: 10 words give (5 + 2) × 12.5 = 87.5, so 88 positions.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((words * 0.5 + 2) * 12.5)));
}

std::int64_t estimateMaxFrames(std::string_view text) {
    const double words = static_cast<double>(spaceWords(text).size());
    // Rounds down and gives each word twice the share used in the cache estimate: 3 words give 5 ×
    // 12.5 = 62.5, so 62 frames. The padding spaces of a normalised text add no words.
    return static_cast<std::int64_t>((words + 2) * 12.5);
}

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    // `current` is the piece since the last cut, so the abbreviation and initial tests never look
    // back into an earlier sentence.
    return cutAfter(text, [language](std::string_view current, std::string_view, std::string_view character,
                                     std::string_view next) {
        if (character == "!" || character == "?") return true;
        return character == "." && periodCloses(current, next, language);
    });
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
    return cutAfter(text,
                    [](std::string_view, std::string_view previous, std::string_view character, std::string_view next) {
                        // In "1,000, then" the first comma has digits on both sides and stays; the
                        // second is followed by a space, so the pieces are "1,000," and "then".
                        if (character == ",") return !(isNumeric(previous) && isNumeric(next)); // "1,000" stays whole
                        return character == ";" || character == ":";
                    });
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const ChunkBudget& budget) {
    const auto words = spaceWords(text);
    // With fewer than two words there is nothing to cut, so the text comes back as it is, without
    // a budget test.
    if (words.size() < 2) return {std::string(text)};
    const auto fits = [&](const std::vector<std::string>& group) {
        return passes(joinedBySpaces(group), false, budget);
    };

    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> group;
    for (const auto word : words) {
        auto candidate = group;
        candidate.emplace_back(word);
        // Each word is tried on a copy of the group. If only two words pass at a time, "a b c d"
        // runs a, a b, then a b c fails: "a b" is stored and c starts the next group. A word in an
        // empty group is kept even when it fails, so callers can receive a piece over budget.
        if (!fits(candidate) && !group.empty()) {
            pieces.push_back(std::move(group));
            candidate = {std::string(word)};
        }
        // Also gives `group` a defined value again after it was moved into `pieces`.
        group = std::move(candidate);
    }
    if (!group.empty()) pieces.push_back(std::move(group));

    // A lone last word takes the last word of the piece before it when both still pass.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() > 1) {
        // Works on copies, so the pieces stay as they were unless both new ones pass: "a b c" and
        // "d" become "a b" and "c d". The piece before must have more than one word, or it would
        // be left empty.
        auto shortened = pieces[pieces.size() - 2];
        std::vector<std::string> lengthened{shortened.back(), pieces.back().front()};
        shortened.pop_back();
        if (fits(shortened) && fits(lengthened)) {
            pieces[pieces.size() - 2] = std::move(shortened);
            pieces.back() = std::move(lengthened);
        }
    }
    std::vector<std::string> result;
    result.reserve(pieces.size());
    for (const auto& piece : pieces)
        result.push_back(joinedBySpaces(piece));
    return result;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const ChunkBudget& budget) {
    std::vector<std::string> pieces;
    std::string current;
    for (auto& clause : splitAtClauseBoundaries(sentence)) {
        // Clauses were trimmed when cut, so a single space joins them again.
        std::string candidate = current.empty() ? clause : joinedBySpaces({current, clause});
        if (passes(candidate, false, budget)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) pieces.push_back(std::move(current));
        // A moved-from string has an unspecified value; clearing it makes the emptiness tests
        // reliable.
        current.clear();
        if (passes(clause, false, budget)) {
            current = std::move(clause);
        } else {
            // These pieces are stored as finished and `current` stays empty, so the next clause
            // starts a new piece and is not packed onto the last words of this one.
            for (auto& piece : splitAtWordBoundaries(clause, budget))
                pieces.push_back(std::move(piece));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // A sentence that yields no clause, such as one of spaces only, is returned unchanged, so the
    // result is never empty.
    if (pieces.empty()) pieces.emplace_back(sentence);
    return pieces;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const ChunkBudget& budget,
                                             std::optional<std::int64_t> preferredMaxTokens) {
    // The preferred size can only lower the limit: with a maximum of 50, a preference of 80 gives
    // 50 and one of 30 gives 30.
    const std::int64_t preferred = std::min(budget.maxTokens, preferredMaxTokens.value_or(budget.maxTokens));
    const std::string clean = cleaned(text, budget.language);
    // Two different measures: the preferred size is compared with the tokens of the cleaned text,
    // the hard limits with those of its normalised form.
    if (tokenCount(budget.tokenizer, clean) <= preferred && passes(clean, false, budget)) return {{clean, false}};

    std::vector<TextChunk> chunks;
    for (auto& sentence : splitSentences(clean, budget.language)) {
        if (passes(sentence, false, budget)) {
            chunks.push_back({std::move(sentence), false});
            continue;
        }
        bool first = true;
        for (auto& piece : splitOversizedSentence(sentence, budget)) {
            // Only the first piece of a cut sentence is unflagged; the flag later keeps
            // normalizeText() from capitalising the others or adding a period to them.
            chunks.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // Also guards the front() call below, which needs at least one chunk.
    if (chunks.empty()) return {{clean, false}};

    std::vector<TextChunk> merged;
    TextChunk current = std::move(chunks.front());
    for (std::size_t index = 1; index < chunks.size(); ++index) {
        auto& next = chunks[index];
        const std::string joined = joinedBySpaces({current.text, next.text});
        // Only neighbours are joined, so the order of the text is kept. Equal flags are required
        // because one chunk is normalised in one way: for the flags false, true, true, false only
        // the middle two can merge. The joined text is counted anew instead of adding up the two
        // token counts, which need not match it.
        if (next.isMidSentence == current.isMidSentence && tokenCount(budget.tokenizer, joined) <= preferred &&
            passes(joined, current.isMidSentence, budget)) {
            current.text = joined;
        } else {
            merged.push_back(std::move(current));
            current = std::move(next);
        }
    }
    // The last chunk being built is still open when the loop ends.
    merged.push_back(std::move(current));
    return merged;
}

} // namespace norvox::PocketTtsSynthesizer

/*
 * Converts, splits, maps and classifies UTF-8 text through ICU. Part of the code goes through a
 * UTF-16 icu::UnicodeString and back, so the offsets inside it count UTF-16 units; the rest walks
 * the bytes with nextCodePoint, previousCodePoint or a UText and works in byte offsets, and the
 * two kinds must not be mixed. The grapheme functions share one break iterator per thread and set
 * their text on it first, so two such walks must not nest. Where ICU lacks its data, splitting
 * falls back to code points and normalising to sanitized text.
 */
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace platform::unicode {
namespace {

icu::UnicodeString toUnicode(std::string_view text) {
    // Ill-formed bytes become U+FFFD here, so the conversion does not fail, but a round trip
    // through toUtf8 can change the length of an invalid text.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// This thread's grapheme-cluster break iterator, or null when ICU has no break data. Creating
// one loads and parses rules, which costs far more than splitting a short text, so each thread
// makes one and every call on it sets a new text (no call holds it across another).
icu::BreakIterator* characterBreaks() {
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale keeps the boundaries independent of the process's default locale.
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failure is kept as null for the life of the thread: the initializer runs once, so
        // later calls use the fallback without trying again.
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    return iterator.get();
}

// Calls `visit(end)` with the UTF-16 end offset of each grapheme cluster until it returns false.
template <typename Visit> void forEachGraphemeEnd(const icu::UnicodeString& text, Visit visit) {
    auto* it = characterBreaks();
    if (!it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < text.length();) {
            // Steps over a surrogate pair as one, so "😀" moves i from 0 to 2 and no end falls
            // inside it.
            i = text.moveIndex32(i, 1);
            if (!visit(i)) return;
        }
        return;
    }
    // The iterator reads the string in place, so `text` must stay alive and unchanged until the
    // walk ends.
    it->setText(text);
    it->first();
    // first() stands at 0, which is a start and not an end, so the walk reports from next() on; an
    // empty text gives no visit.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!visit(end)) return;
    }
}

} // namespace

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT sets c negative for an ill-formed sequence, overlong forms and encoded
        // surrogates included, and moves i by at least one byte, so the loop ends on any input.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view text) {
    // Valid text is copied as it is, which spares it the round trip through UTF-16.
    if (isValidUtf8(text)) return std::string(text);
    return toUtf8(toUnicode(text));
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGraphemeEnd(toUnicode(text), [&](int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    // Needed because the visitor below cuts at the first end it does not pass over: with a count
    // of 0 it would still keep one cluster.
    if (count == 0) return {};
    auto unicode = toUnicode(text);
    // Starts at the full length, so a text with fewer than `count` clusters comes back whole.
    int32_t cut = unicode.length();
    std::size_t seen = 0;
    forEachGraphemeEnd(unicode, [&](int32_t end) {
        // For "abc" and a count of 2, end 1 makes seen 1 and goes on; end 2 makes seen 2, sets cut
        // to 2 and stops, which leaves "ab".
        if (++seen < count) return true;
        cut = end;
        return false;
    });
    return toUtf8(unicode.tempSubString(0, cut));
}

// Takes the start of each range and adds the size as a closing entry: "aé" with a two-byte "é" has
// the ranges [0, 1) and [1, 3) and gives 0, 1, 3. An empty text gives the single entry 0.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    const auto ranges = graphemeRanges(text);
    std::vector<std::size_t> boundaries;
    boundaries.reserve(ranges.size() + 1);
    for (const auto& range : ranges)
        boundaries.push_back(range.begin);
    boundaries.push_back(text.size());
    return boundaries;
}

std::string uppercased(std::string_view text, const std::string& locale) {
    auto unicode = toUnicode(text);
    // The mapping may change the length ("ß" becomes "SS") and depends on the locale: "tr" turns
    // "i" into "İ". Without a locale the root is passed explicitly, so the process's default
    // locale has no say.
    unicode.toUpper(locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()));
    return toUtf8(unicode);
}

std::string lowercased(std::string_view text, const std::string& locale) {
    auto unicode = toUnicode(text);
    // As in uppercased, the locale matters: the root turns "I" into "i", "tr" into the dotless
    // "ı".
    unicode.toLower(locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()));
    return toUtf8(unicode);
}

std::string trimmed(std::string_view text) {
    auto unicode = toUnicode(text);
    int32_t start = 0;
    int32_t end = unicode.length();
    // A text of white space alone brings start up to end, so the loop below does not run and the
    // result is empty.
    while (start < end && u_isUWhiteSpace(unicode.char32At(start)))
        start = unicode.moveIndex32(start, 1);
    while (end > start) {
        // Finds the start of the code point before `end`, so a surrogate pair is tested as a whole
        // and not by its second half.
        int32_t previous = unicode.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(unicode.char32At(previous))) break;
        end = previous;
    }
    return toUtf8(unicode.tempSubString(start, end - start));
}

LowercaseMapping lowercasedWithOffsets(std::string_view text) {
    LowercaseMapping mapping;
    icu::Edits edits;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&mapping.text);
    // The options value 0 leaves out U_OMIT_UNCHANGED_TEXT, so the sink receives the unchanged
    // stretches too and mapping.text is complete; `edits` records which source bytes each stretch
    // came from.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, &edits,
                              status);
    if (U_FAILURE(status)) {
        // Only an allocation failure gets here; an unchanged copy keeps every offset true.
        mapping.text.assign(text);
        edits.reset();
    }
    mapping.originalOffsets.reserve(mapping.text.size() + 1);
    // The fine iterator gives each changed character separately, where the coarse one would merge
    // neighbours and lose their starts. With a failed status next() returns false at once, which
    // leaves all the offsets to the filling loop below.
    for (auto it = edits.getFineIterator(); it.next(status);) {
        for (int32_t i = 0; i < it.newLength(); ++i) {
            // An unchanged byte keeps its distance from the start of its stretch; each byte of a
            // changed character gets that character's start. "aİb" (1 + 2 + 1 bytes) becomes
            // "ai̇b" (1 + 3 + 1 bytes) with the offsets 0, 1, 1, 1, 3, and then 4 for the end.
            auto offset = it.sourceIndex() + (it.hasChange() ? 0 : i);
            mapping.originalOffsets.push_back(static_cast<std::size_t>(offset));
        }
    }
    // Without edits (an empty text or the fallback) the text is an unchanged copy.
    while (mapping.originalOffsets.size() < mapping.text.size())
        mapping.originalOffsets.push_back(mapping.originalOffsets.size());
    // The closing entry lets a cut at the very end of the lower-cased text be translated like the
    // others.
    mapping.originalOffsets.push_back(text.size());
    return mapping;
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> points;
    // An upper bound, since a code point takes at least one byte; the vector does not grow during
    // the loop.
    points.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 point = 0;
        U8_NEXT(bytes, i, length, point);
        // An ill-formed sequence yields one U+FFFD, the same as nextCodePoint gives.
        points.push_back(point < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(point));
    }
    return points;
}

std::string fromCodePoints(const std::vector<char32_t>& points) {
    std::string text;
    text.reserve(points.size());
    for (char32_t point : points) {
        uint8_t bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        // U8_APPEND_UNSAFE checks nothing, so surrogates and values above 0x10FFFF must be
        // replaced before it writes.
        auto valid = point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF) ? point : char32_t{0xFFFD};
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(valid));
        text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    return text;
}

// Decodes the whole text into a vector to count it, so the cost grows with the text; an ill-formed
// sequence counts as one.
std::size_t codePointCount(std::string_view text) { return codePoints(text).size(); }

std::string codePointSlice(std::string_view text, std::size_t start, std::size_t end) {
    auto points = codePoints(text);
    // `end` is clamped first and `start` then to `end`, so a reversed range gives an empty result
    // instead of a negative length: start 2 and end 1 on "abc" become 1 and 1.
    end = std::min(end, points.size());
    start = std::min(start, end);
    return fromCodePoints(std::vector<char32_t>(points.begin() + static_cast<std::ptrdiff_t>(start),
                                                points.begin() + static_cast<std::ptrdiff_t>(end)));
}

bool isLowercaseLetter(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_LOWERCASE_LETTER; }

// u_isalpha tests the L categories alone, so a letter number such as "Ⅷ" is false here but true in
// isAlphabetic.
bool isLetter(char32_t codePoint) { return u_isalpha(static_cast<UChar32>(codePoint)) != 0; }

bool isSpaceSeparator(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR; }

// Characters such as "$" and "+" are symbols in Unicode: false here, true in isSymbol.
bool isPunctuation(char32_t codePoint) { return u_ispunct(static_cast<UChar32>(codePoint)) != 0; }

// U_GET_GC_MASK turns the category into a single bit, so one AND tests all the S categories
// together.
bool isSymbol(char32_t codePoint) { return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & U_GC_S_MASK) != 0; }

// Tests the same property as isEmoji, so a change to one should be carried over to the other.
bool hasEmojiProperty(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_EMOJI) != 0;
}

bool hasEmojiPresentation(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_EMOJI_PRESENTATION) != 0;
}

// Tab and line feed are control characters by category, so they count here but not in
// isSpaceSeparator.
bool isWhiteSpace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }

bool isUppercase(char32_t codePoint) { return u_isUUppercase(static_cast<UChar32>(codePoint)) != 0; }

char32_t nextCodePoint(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto index = static_cast<int32_t>(offset);
    UChar32 c;
    // Moves at least one byte even on an ill-formed sequence, so loops that advance through this
    // function come to an end. For the bytes C3 A9 at offset 0 it gives U+00E9 and offset 2.
    U8_NEXT(bytes, index, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(index);
    // After this a replaced sequence looks the same as a U+FFFD that really stands in the text.
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

char32_t previousCodePoint(std::string_view text, std::size_t& offset) {
    // A forward walk starts a code point at every byte that is not a continuation byte, and a
    // code point is at most four bytes long: the one before `offset` starts at the nearest such
    // byte among the four before it, unless that one ends earlier and leaves a stray byte.
    auto start = offset - 1;
    // In "aé" with offset 3, start goes from 2 (A9, a continuation byte) to 1 (C3) and stops
    // there.
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    // Decoding forward again from the candidate start shows how far its code point really reaches.
    auto next = start;
    const auto codePoint = nextCodePoint(text, next);
    // In the bytes 61 80 with offset 2, the candidate is the "a" at 0, which ends at 1: the 80
    // belongs to nothing, so it alone is stepped over. When `offset` lies inside a character, next
    // passes it and that whole character is returned.
    if (next < offset) {
        offset -= 1;
        return char32_t{0xFFFD};
    }
    offset = start;
    return codePoint;
}

// --- Normalisation forms, grapheme clusters and character classes ---

namespace {

using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);

// The text in a normal form; the text unchanged when ICU lacks the normalisation data.
std::string normalized(std::string_view text, NormalizerGetter getter) {
    UErrorCode status = U_ZERO_ERROR;
    // The getters return shared instances that ICU owns, so this pointer must not be deleted.
    const icu::Normalizer2* normalizer = getter(status);
    // sanitizeUtf8 keeps the fallback valid UTF-8, as the conversion to UTF-16 does on the main
    // path; the result is then not in the normal form.
    if (U_FAILURE(status) || normalizer == nullptr) return sanitizeUtf8(text);
    auto result = normalizer->normalize(toUnicode(text), status);
    if (U_FAILURE(status)) return sanitizeUtf8(text);
    return toUtf8(result);
}

bool inCategories(char32_t codePoint, uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & mask) != 0;
}

} // namespace

std::string nfc(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFDInstance); }
std::string nfkc(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKDInstance); }

// Identical bytes skip both normalisations. Ill-formed bytes turn into U+FFFD on the way, so two
// different invalid bytes compare equal.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::vector<std::string> graphemeClusters(std::string_view text) {
    const auto unicode = toUnicode(text);
    std::vector<std::string> clusters;
    int32_t start = 0;
    forEachGraphemeEnd(unicode, [&](int32_t end) {
        // Both offsets are cluster boundaries and so never split a surrogate pair, which lets each
        // piece be converted on its own.
        clusters.push_back(toUtf8(unicode.tempSubString(start, end - start)));
        start = end;
        return true;
    });
    return clusters;
}

std::string foldingDiacritics(std::string_view text) {
    // Decomposing first makes each accent a code point of its own: "é" becomes "e" and U+0301, of
    // which only the "e" is kept. Letters without a decomposition, such as "ø", pass unchanged.
    const auto decomposed = nfd(text);
    std::string kept;
    kept.reserve(decomposed.size());
    for (std::size_t offset = 0; offset < decomposed.size();) {
        const auto start = offset;
        // nextCodePoint has already moved `offset` past the mark, so `continue` goes on with the
        // next code point.
        if (u_charType(static_cast<UChar32>(nextCodePoint(decomposed, offset))) == U_NON_SPACING_MARK) continue;
        kept.append(decomposed, start, offset - start);
    }
    // Puts together again what NFD split but the loop kept, such as Hangul syllables.
    return nfc(kept);
}

bool isControl(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_CONTROL_CHAR; }
bool isFormat(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_FORMAT_CHAR; }
bool isMark(char32_t codePoint) { return inCategories(codePoint, U_GC_M_MASK); }
// Wider than isDecimalDigit: "²" is a number of category No, so it is true here and false there.
bool isNumber(char32_t codePoint) { return inCategories(codePoint, U_GC_N_MASK); }
bool isDecimalDigit(char32_t codePoint) {
    return u_charType(static_cast<UChar32>(codePoint)) == U_DECIMAL_DIGIT_NUMBER;
}
bool isAlphabetic(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_ALPHABETIC) != 0;
}

bool hasNumericType(char32_t codePoint) {
    // Looks at the numeric type and not the category, so "三", a letter by category, is true here
    // and false in isNumber.
    return u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isMathSymbol(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_MATH_SYMBOL; }
bool isCurrencySymbol(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_CURRENCY_SYMBOL; }

// --- Byte ranges, trimming and the properties of speech-synthesis text ---

std::vector<ByteRange> codePointRanges(std::string_view text) {
    std::vector<ByteRange> ranges;
    ranges.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        // Called only to move `offset`; the code point itself is not needed.
        nextCodePoint(text, offset);
        ranges.push_back({start, offset});
    }
    return ranges;
}

void forEachGraphemeRange(std::string_view text, const std::function<void(ByteRange)>& visit) {
    const auto byCodePoint = [&] {
        for (const auto& range : codePointRanges(text))
            visit(range);
    };
    // The break iterator walks the UTF-8 bytes through a UText, so its boundaries are byte
    // offsets; they are 32-bit, so a text beyond 2 GiB falls back to code points.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return byCodePoint();
    UErrorCode status = U_ZERO_ERROR;
    // The smart pointer closes the UText on every way out, the fallback included.
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    auto* it = characterBreaks();
    if (it) it->setText(utf8.get(), status);
    // One check covers both steps, because setText does nothing once opening the UText has failed.
    if (U_FAILURE(status) || !it) return byCodePoint();
    auto start = static_cast<std::size_t>(it->first());
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        visit({start, static_cast<std::size_t>(end)});
        // Each range starts where the last one ended, so together they cover the text without
        // gaps: "e", U+0301 and "a" give [0, 3) and [3, 4).
        start = static_cast<std::size_t>(end);
    }
}

std::vector<ByteRange> graphemeRanges(std::string_view text) {
    std::vector<ByteRange> ranges;
    forEachGraphemeRange(text, [&](ByteRange range) { ranges.push_back(range); });
    return ranges;
}

std::string_view trimming(std::string_view text, bool (*strip)(char32_t)) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Steps with a copy, so `begin` moves only once `strip` has accepted the code point.
        auto next = begin;
        if (!strip(nextCodePoint(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    // Stopping at `begin` keeps the two walks from crossing when everything was stripped. For "\t
    // a " and isSpaceOrTab, begin ends at 2 and end at 3, which leaves "a".
    while (end > begin) {
        auto start = end;
        if (!strip(previousCodePoint(text, start))) break; // nor is U+FFFD, so invalid bytes stay
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The tab is a control character by category, so isSpaceSeparator alone would miss it.
bool isSpaceOrTab(char32_t codePoint) { return codePoint == U'\t' || isSpaceSeparator(codePoint); }
bool isDiacritic(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_DIACRITIC) != 0;
}
bool isEmoji(char32_t codePoint) { return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_EMOJI) != 0; }
bool isEmojiPresentation(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_EMOJI_PRESENTATION) != 0;
}

} // namespace platform::unicode

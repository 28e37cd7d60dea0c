/*
 * Searches UTF-8 text with ICU, which works on UTF-16. Constructing a Regex compiles the pattern
 * once; each search then converts the whole text, makes its own matcher over that copy and
 * translates the unit positions of the groups back to byte ranges. The conversion costs time and
 * memory in proportion to the text even when the search starts near its end, so allMatches pays
 * for it once where repeated calls of firstMatch pay each time.
 */
#include "platform/core/Regex.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

namespace platform {
namespace {

// A UTF-8 text as the UTF-16 units ICU searches, with the byte offset of every unit, so that
// match boundaries map back to the bytes the caller holds.
class Utf16Text {
public:
    explicit Utf16Text(std::string_view text) {
        // ICU indexes with int32_t. A code point never takes more UTF-16 units than UTF-8 bytes,
        // so bounding the bytes bounds the units too, and the reservation below is large enough.
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
            throw std::invalid_argument("A text of " + std::to_string(text.size()) + " bytes is too long to search");
        }
        byteOffsets_.reserve(text.size() + 1);
        for (std::size_t offset = 0; offset < text.size();) {
            const auto start = offset;
            const auto codePoint = static_cast<UChar32>(unicode::nextCodePoint(text, offset));
            units_.append(codePoint);
            byteOffsets_.push_back(start);
            // Both halves of a surrogate pair map to the byte where the character starts. For "a",
            // "é", an emoji and "b" (1, 2, 4 and 1 bytes) the offsets are 0, 1, 3, 3, 7 and the
            // final 8.
            if (U16_LENGTH(codePoint) == 2) byteOffsets_.push_back(start);
        }
        byteOffsets_.push_back(text.size());
    }

    const icu::UnicodeString& units() const { return units_; }
    std::size_t byteOffset(int32_t unit) const { return byteOffsets_[static_cast<std::size_t>(unit)]; }
    // The first unit at or after byte `offset`.
    int32_t unitAt(std::size_t offset) const {
        // An offset inside a character moves on to the next one: with the offsets 0, 1, 3, 3, 7,
        // 8, byte 4 gives unit 4. An offset past the text would give 6 and is clamped to the 5
        // units.
        auto it = std::lower_bound(byteOffsets_.begin(), byteOffsets_.end(), offset);
        return static_cast<int32_t>(std::min<std::ptrdiff_t>(it - byteOffsets_.begin(), units_.length()));
    }

private:
    icu::UnicodeString units_;
    std::vector<std::size_t> byteOffsets_; // one per unit, then the text's size
};

Regex::Match currentMatch(const icu::RegexMatcher& matcher, const Utf16Text& text) {
    std::vector<std::optional<ByteRange>> groups;
    const auto count = matcher.groupCount();
    groups.reserve(static_cast<std::size_t>(count) + 1);
    for (int32_t group = 0; group <= count; ++group) {
        UErrorCode status = U_ZERO_ERROR;
        const auto start = matcher.start(group, status);
        const auto end = matcher.end(group, status);
        // ICU reports a start of -1 for a group that took no part in the match; it keeps its place
        // as an empty entry so that later groups keep their numbers.
        if (U_FAILURE(status) || start < 0) {
            groups.emplace_back();
        } else {
            groups.emplace_back(ByteRange{text.byteOffset(start), text.byteOffset(end)});
        }
    }
    return Regex::Match(std::move(groups));
}

// The matcher refers to the pattern and to the UTF-16 string without copying them, so both must
// outlive it; the searches below declare the text before the matcher for that reason.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const Utf16Text& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text.units(), status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error(std::string("ICU matcher: ") + u_errorName(status));
    return matcher;
}

} // namespace

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t flags = (options.caseInsensitive ? static_cast<uint32_t>(UREGEX_CASE_INSENSITIVE) : 0u) |
                           (options.multiline ? static_cast<uint32_t>(UREGEX_MULTILINE) : 0u);
    compiled_ = std::make_unique<Compiled>();
    compiled_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern_), flags, where, status));
    if (U_FAILURE(status) || !compiled_->pattern) {
        throw std::invalid_argument("Invalid regular expression \"" + pattern_ + "\": " + u_errorName(status) +
                                    " at offset " + std::to_string(where.offset));
    }
}

// Defined here because unique_ptr needs the complete Compiled type to destroy it. A moved-from
// Regex has no compiled pattern and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, std::size_t from) const {
    const Utf16Text units(text);
    auto matcher = matcherFor(*compiled_->pattern, units);
    UErrorCode status = U_ZERO_ERROR;
    // Starting at an index leaves the earlier text visible to the pattern: without multiline, "^"
    // does not match at `from` unless that is the start of the text, and a look-behind can see the
    // characters before it.
    if (!matcher->find(units.unitAt(from), status) || U_FAILURE(status)) return std::nullopt;
    return currentMatch(*matcher, units);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    const Utf16Text units(text);
    auto matcher = matcherFor(*compiled_->pattern, units);
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status))
        matches.push_back(currentMatch(*matcher, units));
    return matches;
}

} // namespace platform

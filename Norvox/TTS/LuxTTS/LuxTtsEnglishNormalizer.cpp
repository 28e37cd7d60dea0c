/*
 * Turns written English into speakable words through a chain of text-to-text passes, each reading
 * the output of the one before. Punctuation is mapped by plain substring replacement;
 * abbreviations and numbers go through replace, which hands a match's captures to a lambda and
 * splices in the text it returns. Some number rules give digits back for a later rule to read, so
 * the rule for bare digits has to come last. The tables and compiled patterns are the sole shared
 * state and are read-only once built.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "platform/core/Unicode.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace norvox::LuxTtsEnglishNormalizer {
namespace {

// Applied from top to bottom on the running result, so a later row sees what earlier rows wrote.
// The "..." row has to stay below the one for the ideographic full stop: three of those first
// become "..." and then collapse into one ellipsis.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> punctuationMap{{
    {"\uFF0C", ","},
    {"\u3002", "."},
    {"\uFF01", "!"},
    {"\uFF1F", "?"},
    {"\uFF1B", ";"},
    {"\uFF1A", ":"},
    {"\u3001", ","},
    {"\u2018", "'"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
    {"\u22EF", "\u2026"},
    {"\u00B7\u00B7\u00B7", "\u2026"},
    {"\u30FB\u30FB\u30FB", "\u2026"},
    {"...", "\u2026"},
}};

// The keys are plain letters because abbreviations() pastes them unescaped into a regex. No
// replacement contains a key as a whole word, so one pass does not rewrite the word another
// produced; keep that true when adding rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> abbreviationWords{{
    {"mrs", "misess"},    {"mr", "mister"},     {"dr", "doctor"},    {"st", "saint"},      {"co", "company"},
    {"jr", "junior"},     {"maj", "major"},     {"gen", "general"},  {"drs", "doctors"},   {"rev", "reverend"},
    {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"},  {"esq", "esquire"},
    {"ltd", "limited"},   {"col", "colonel"},   {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

constexpr std::array<std::string_view, 20> ones{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit; slots 0 and 1 are empty because values below 20 are answered from
// ones.
constexpr std::array<std::string_view, 10> tens{"",      "",      "twenty",  "thirty", "forty",
                                                "fifty", "sixty", "seventy", "eighty", "ninety"};
// Largest first, the order in which cardinalMagnitude peels groups off. Above trillion the
// quotient itself is spoken by recursion: 10^18 is "one million trillion".
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> scales{{
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> irregularOrdinals{{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"five", "fifth"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"twelve", "twelfth"},
}};

// The whole text as a signed 64-bit decimal integer, none when it does not parse or fit.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" would pass as 12; comparing
    // end with the end of the text rejects it. Overflow is reported through error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Speaks the quotient for a scale by recursion and carries on with the remainder: 1234567 gives
// "one million, two hundred thirty-four thousand, five hundred sixty-seven".
std::string cardinalMagnitude(std::uint64_t n) {
    if (n < 20) return std::string(ones[n]);
    if (n < 100) {
        std::string words(tens[n / 10]);
        if (n % 10 != 0) words += "-" + std::string(ones[n % 10]);
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(ones[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinalMagnitude(n % 100);
        return words;
    }
    std::string words;
    for (const auto& [scale, name] : scales) {
        if (n < scale) continue;
        words += (words.empty() ? "" : ", ") + cardinalMagnitude(n / scale) + " " + std::string(name);
        n %= scale;
    }
    // n was at least 1000 before the loop, so words is already filled and the comma has something
    // to follow. Exact thousands leave 0 here.
    if (n > 0) words += ", " + cardinalMagnitude(n);
    return words;
}

// Years from 1001 to 2999 in pairs ("nineteen oh five"); every other number as a cardinal.
std::string expandNumber(std::int64_t n) {
    if (n > 1000 && n < 3000) {
        // Read in pairs, 2000 and 2005 would come out as "twenty hundred" and "twenty oh five";
        // these two lines give "two thousand" and "two thousand five". From 2010 on the pairs are
        // back: "twenty ten".
        if (n == 2000) return " two thousand ";
        if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n % 100) + " ";
        const auto century = cardinalWords(n / 100);
        const auto rest = n % 100;
        if (rest == 0) return " " + century + " hundred ";
        if (rest < 10) return " " + century + " oh " + cardinalWords(rest) + " ";
        return " " + century + " " + cardinalWords(rest) + " ";
    }
    // The outer spaces keep the words apart from touching text: "5kg" becomes " five kg".
    return " " + cardinalWords(n) + " ";
}

// Splits at every "." keeping empty parts.
std::vector<std::string_view> dotParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const auto dot = text.find('.', begin);
        parts.push_back(text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
        if (dot == std::string_view::npos) return parts;
        begin = dot + 1;
    }
}

// Gives digits back, which the final number rule turns into words. "2.50" becomes " 2 dollars, 50
// cents "; ".75" has an empty dollar part that counts as 0, so it becomes " 75 cents ".
std::string expandDollars(const std::string& amount) {
    const auto parts = dotParts(amount);
    if (parts.size() > 2) return " " + amount + " dollars ";
    const auto dollars = parseInteger(parts[0]).value_or(0);
    const auto cents = parts.size() > 1 ? parseInteger(parts[1]).value_or(0) : 0;
    const std::string dollarUnit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars != 0 && cents != 0) {
        return " " + std::to_string(dollars) + " " + dollarUnit + ", " + std::to_string(cents) + " " + centUnit + " ";
    }
    if (dollars != 0) return " " + std::to_string(dollars) + " " + dollarUnit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

// Halves and quarters have names that are not ordinals; other denominators go through ordinalize,
// so 1/3 gives " one third ". The result holds no digits, so the later number rules leave it
// alone.
std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2) return numerator == 1 ? " one half " : " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return numerator == 1 ? " one quarter " : " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

// The number rules' patterns, case-sensitive, compiled on first use.
struct NumberPatterns {
    // Both ends must be digits, so a comma that follows a number is left in place: in "1,000,
    // then" the match is "1,000".
    platform::Regex commaNumber{R"(([0-9][0-9\,]+[0-9]))"};
    platform::Regex pounds{R"(£([0-9\,]*[0-9]+))"};
    platform::Regex dollars{R"(\$([0-9\.\,]*[0-9]+))"};
    platform::Regex fraction{R"(([0-9]+)/([0-9]+))"};
    platform::Regex decimal{R"(([0-9]+\.[0-9]+))"};
    platform::Regex percent{R"(([0-9\.\,]*[0-9]+%))"};
    platform::Regex ordinal{R"([0-9]+(st|nd|rd|th))"};
    platform::Regex number{R"([0-9]+)"};
};

// A function-local static is initialized exactly once, even when the first calls come from several
// threads.
const NumberPatterns& numberPatterns() {
    static const NumberPatterns patterns;
    return patterns;
}

} // namespace

// Abbreviations run while digits still touch letters: "5ft" has no word boundary before "ft", so
// it is not taken for "fort". After the number rules it would read " five ft" and match.
std::string normalize(std::string_view text) { return normalizeNumbers(expandAbbreviations(mapPunctuations(text))); }

std::string mapPunctuations(std::string_view text) {
    std::string mapped(text);
    for (const auto& [from, to] : punctuationMap)
        mapped = replacingAll(std::move(mapped), from, to);
    return mapped;
}

// The span views a static vector, so callers may keep it while the program runs.
std::span<const Abbreviation> abbreviations() {
    static const std::vector<Abbreviation> table = [] {
        std::vector<Abbreviation> made;
        made.reserve(abbreviationWords.size());
        for (const auto& [letters, word] : abbreviationWords) {
            made.push_back(
                {platform::Regex("\\b" + std::string(letters) + "\\b", {.caseInsensitive = true}), std::string(word)});
        }
        return made;
    }();
    return table;
}

// The dot is not part of a pattern and stays: "Dr. Lee" becomes "doctor. Lee".
std::string expandAbbreviations(std::string_view text) {
    std::string expanded(text);
    for (const auto& abbreviation : abbreviations()) {
        expanded = replace(abbreviation.pattern, expanded, [&](const auto&) { return abbreviation.replacement; });
    }
    return expanded;
}

// Commas go first so that later captures parse as plain integers. Dollars precede decimals, which
// would otherwise split "$2.50" at its dot. Percent follows decimals: "3.5%" is by then "3 point
// 5%", and its "5%" becomes "5 percent". Ordinals precede bare numbers, which would take the
// digits of "21st" and strand the "st".
std::string normalizeNumbers(std::string_view text) {
    const auto& patterns = numberPatterns();
    auto out = replace(patterns.commaNumber, text, [](const auto& groups) { return replacingAll(groups[1], ",", ""); });
    out = replace(patterns.pounds, out, [](const auto& groups) { return groups[1] + " pounds"; });
    out = replace(patterns.dollars, out, [](const auto& groups) { return expandDollars(groups[1]); });
    out = replace(patterns.fraction, out, [](const auto& groups) {
        return expandFraction(parseInteger(groups[1]).value_or(0), parseInteger(groups[2]).value_or(1));
    });
    out = replace(patterns.decimal, out, [](const auto& groups) { return replacingAll(groups[1], ".", " point "); });
    out = replace(patterns.percent, out, [](const auto& groups) { return replacingAll(groups[1], "%", " percent"); });
    out = replace(patterns.ordinal, out, [](const auto& groups) { return " " + ordinalWords(groups[0]) + " "; });
    return replace(patterns.number, out,
                   [](const auto& groups) { return expandNumber(parseInteger(groups[0]).value_or(0)); });
}

std::string cardinalWords(std::int64_t number) {
    // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude has
    // no signed counterpart.
    if (number < 0) return "minus " + cardinalMagnitude(0 - static_cast<std::uint64_t>(number));
    return cardinalMagnitude(static_cast<std::uint64_t>(number));
}

// Changes the last word and puts the rest back in front. In "twenty-one" the cut is at 6, "one"
// becomes "first" and the prefix "twenty-" returns. Outside the irregular table a final "y" turns
// into "ieth" (twentieth) and other words take "th" (hundredth).
std::string ordinalize(std::string_view words) {
    const auto cut = words.find_last_of(" -");
    const auto last = cut == std::string_view::npos ? words : words.substr(cut + 1);
    std::string ordinal;
    for (const auto& [word, irregular] : irregularOrdinals) {
        if (word == last) ordinal = irregular;
    }
    if (ordinal.empty()) {
        ordinal =
            last.ends_with('y') ? std::string(last.substr(0, last.size() - 1)) + "ieth" : std::string(last) + "th";
    }
    if (cut == std::string_view::npos || cut == 0) return ordinal;
    return std::string(words.substr(0, cut + 1)) + ordinal;
}

// digitsEnd moves up to offset once a code point has passed as a number, so "21st" leaves it at 2.
// Without leading digits the prefix is empty, parseInteger refuses it and the text comes back as
// given.
std::string ordinalWords(std::string_view text) {
    std::size_t offset = 0;
    std::size_t digitsEnd = 0;
    while (offset < text.size()) {
        if (!platform::unicode::isNumber(platform::unicode::nextCodePoint(text, offset))) break;
        digitsEnd = offset;
    }
    const auto number = parseInteger(text.substr(0, digitsEnd));
    if (!number) return std::string(text);
    return ordinalize(cardinalWords(*number));
}

// copied marks the end of the last match; the gap up to the next one is taken over verbatim, then
// the transformed text follows. The matches must come in text order without overlap, because
// whole.begin - copied is unsigned. Text made by transform is not searched again within the call.
std::string replace(const platform::Regex& regex, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform) {
    const auto matches = regex.allMatches(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& match : matches) {
        std::vector<std::string> groups;
        groups.reserve(match.groupCount() + 1);
        for (std::size_t index = 0; index <= match.groupCount(); ++index) {
            const auto range = match.group(index);
            groups.emplace_back(range ? range->of(text) : std::string_view());
        }
        const auto whole = match.range();
        out.append(text.substr(copied, whole.begin - copied));
        out += transform(groups);
        copied = whole.end;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace norvox::LuxTtsEnglishNormalizer

/*
 * Turns text into fixed-width rows of character ids for the model. encode() checks the language of
 * each text, has preprocess() normalise and tag it, looks each scalar up in the table given at
 * construction, and finally builds the mask from the lengths it used. The steps in preprocess()
 * depend on their order, as later ones tidy up the spaces and quotes that earlier ones produce.
 * The table is the only state and is not changed after construction.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Both ends of a range are included. The test sees one scalar at a time, so an emoji made of
// several scalars loses just those that lie in a range.
bool isDroppedSymbol(char32_t c) {
    static constexpr std::array<std::pair<char32_t, char32_t>, 8> ranges{{{0x1F300, 0x1F64F},
                                                                          {0x1F680, 0x1F6FF},
                                                                          {0x1F700, 0x1F7FF},
                                                                          {0x1F800, 0x1F9FF},
                                                                          {0x1FA00, 0x1FAFF},
                                                                          {0x2600, 0x26FF},
                                                                          {0x2700, 0x27BF},
                                                                          {0x1F1E6, 0x1F1FF}}};
    return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty: an empty string is found at each position and the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Replaces pairs until none is left.
void collapse(std::string& text, std::string_view pair, std::string_view single) {
    // One pass halves a run, so passes repeat until no pair is left: four quotes become two, then
    // one. This ends because `single` is shorter than `pair`.
    while (text.find(pair) != std::string::npos)
        replaceAll(text, pair, single);
}

// Each run becomes one space, at the start and end of the text too; preprocess() trims those
// afterwards.
std::string collapsedWhiteSpace(const std::string& text) {
    static const platform::Regex whiteSpace("\\s+");
    std::string out;
    std::size_t start = 0;
    for (const auto& match : whiteSpace.allMatches(text)) {
        out.append(text, start, match.range().begin - start);
        out += ' ';
        start = match.range().end;
    }
    out.append(text, start);
    return out;
}

} // namespace

Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
    : indexer_(std::move(indexer)) {}

std::vector<std::int64_t> Supertonic3UnicodeProcessor::decodeIndexer(std::string_view json) {
    const auto array = platform::Json::parse(json);
    if (!array.is_array()) throw platform::Json::type_error::create(302, "unicode indexer is not an array", &array);
    std::vector<std::int64_t> indexer;
    indexer.reserve(array.size());
    // An entry's position is the scalar value it stands for, so a bad entry ends the decoding;
    // skipping it would shift the ids after it.
    for (const auto& value : array) {
        const auto id = platform::jsonInteger(value, platform::WholeFractions::accepted);
        if (!id) throw platform::Json::type_error::create(302, "unicode indexer entry is not a 64-bit integer", &value);
        indexer.push_back(*id);
    }
    return indexer;
}

// For example, "Hi_there [x]" with "en" becomes "Hi there  x " after the replacements, "Hi there
// x" after the white-space step, and "<en>Hi there x.</en>" at the end. The language is not
// checked here; encode() does that first.
std::string Supertonic3UnicodeProcessor::preprocess(std::string_view input, std::string_view lang) {
    std::vector<char32_t> kept;
    for (const auto scalar : unicode::codePoints(unicode::nfkd(input)))
        if (!isDroppedSymbol(scalar)) kept.push_back(scalar);
    auto text = unicode::fromCodePoints(kept);

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> symbolReplacements{{
        {"\u2013", "-"},
        {"\u2011", "-"},
        {"\u2014", "-"},
        {"_", " "},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
        {"\u00B4", "'"},
        {"`", "'"},
        {"[", " "},
        {"]", " "},
        {"|", " "},
        {"/", " "},
        {"#", " "},
        {"\u2192", " "},
        {"\u2190", " "},
    }};
    // Brackets, slashes and underscores become spaces rather than vanish, so the words on either
    // side stay apart.
    for (const auto& [from, to] : symbolReplacements)
        replaceAll(text, from, to);
    for (const auto symbol : {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"})
        replaceAll(text, symbol, "");
    // The added spaces may double up with those already there ("e.g., x" gives two before "x"),
    // which is why white space is collapsed only later.
    replaceAll(text, "@", " at ");
    replaceAll(text, "e.g.,", "for example, ");
    replaceAll(text, "i.e.,", "that is, ");
    for (const auto mark : {",", ".", "!", "?", ";", ":", "'"})
        replaceAll(text, " " + std::string(mark), mark);
    // Curly quotes are already straight by now, so mixed runs of both kinds shrink to one mark as
    // well.
    collapse(text, "\"\"", "\"");
    collapse(text, "''", "'");
    collapse(text, "``", "`");
    text = unicode::trimmed(collapsedWhiteSpace(text));

    static const platform::Regex closed(
        "[.!?;:,'\"\\u201C\\u201D\\u2018\\u2019)\\]}\\u2026\\u3002\\u300D\\u300F\\u3011\\u3009\\u300B\\u203A\\u00BB]$");
    // Empty text gets no full stop and yields just the two tags. A closing quote or bracket counts
    // as an ending, so nothing is added after it.
    if (!text.empty() && !closed.firstMatch(text)) text += '.';
    return "<" + std::string(lang) + ">" + text + "</" + std::string(lang) + ">";
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(std::span<const std::string> texts,
                                                                         std::span<const std::string> languages) const {
    if (texts.size() != languages.size()) {
        throw Supertonic3Error::invalidTensorShape("encode", std::to_string(texts.size()) + " languages",
                                                   std::to_string(languages.size()));
    }
    constexpr auto positions = Supertonic3Constants::textTFixed;
    const auto& accepted = Supertonic3Constants::availableLanguages;
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (std::find(accepted.begin(), accepted.end(), languages[i]) == accepted.end()) {
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        }
        const auto scalars = unicode::codePoints(preprocess(texts[i], languages[i]));
        // The language tags count towards the 128 positions. A tagged text of 20 scalars fills 20
        // and leaves 108 zeros; one of 200 is cut to its first 128.
        const auto used = std::min<std::int64_t>(static_cast<std::int64_t>(scalars.size()), positions);
        auto& ids = encoded.ids.emplace_back(static_cast<std::size_t>(positions), 0);
        for (std::int64_t p = 0; p < used; ++p) {
            const auto value = static_cast<std::size_t>(scalars[static_cast<std::size_t>(p)]);
            // A scalar beyond the table's end gets -1 and still counts as used, so the mask keeps
            // it, unlike the zero padding.
            ids[static_cast<std::size_t>(p)] = value < indexer_.size() ? indexer_[value] : -1;
        }
        lengths.push_back(used);
    }
    encoded.mask = mask(lengths, positions);
    return encoded;
}

// A negative `maxLen` gives empty rows. Lengths 2 and 5 with `maxLen` 3 give 1, 1, 0 and 1, 1, 1.
std::vector<std::vector<float>> Supertonic3UnicodeProcessor::mask(std::span<const std::int64_t> lengths,
                                                                  std::int64_t maxLen) {
    std::vector<std::vector<float>> rows;
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
    for (const auto length : lengths) {
        auto& row = rows.emplace_back(width, 0.0f);
        // The clamp keeps the fill inside the row when a length is negative or larger than the
        // width.
        std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(width)), 1.0f);
    }
    return rows;
}

} // namespace norvox

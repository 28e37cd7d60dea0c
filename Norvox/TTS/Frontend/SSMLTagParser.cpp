/*
 * Finds the phoneme, sub and say-as elements of a text with one regular expression for each kind,
 * and returns them with the ranges they occupy. parse runs the three searches one after the other
 * into one list; a search hands the attribute text and the content of a match to a callback, which
 * builds the typed tag or rejects it. The list is then sorted from the last element to the first,
 * so a caller can replace elements in that order without moving the ranges still to come.
 */
#include "Norvox/TTS/Frontend/SSMLTagParser.hpp"

#include "platform/core/Regex.hpp"

#include <algorithm>
#include <functional>

namespace norvox::SSMLTagParser {
namespace {

using Kind = SSMLParsedTag::TagType::Kind;
constexpr platform::Regex::Options caseInsensitive{.caseInsensitive = true};

// The value of the first `name="..."` or `name='...'` of the attribute text; the value ends at
// the first quote mark of either kind.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    // The name goes into the pattern as it is, so it must hold no character special to regular
    // expressions; the hyphen of interpret-as is literal here. The word boundary keeps a name from
    // matching the tail of a longer word. An empty value such as ph="" yields an empty string, not
    // nullopt.
    const platform::Regex pattern("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive);
    const auto match = pattern.firstMatch(attributes);
    if (!match || !match->group(1)) return std::nullopt;
    return std::string(match->group(1)->of(attributes));
}

using MakeType = std::function<std::optional<SSMLParsedTag::TagType>(std::string_view attributes, std::string content)>;

void enumerateMatches(const platform::Regex& pattern, std::string_view text, const MakeType& makeType,
                      std::vector<SSMLParsedTag>& tags) {
    for (const auto& match : pattern.allMatches(text)) {
        const auto attributes = match.group(1), content = match.group(2);
        if (!attributes || !content) continue;
        // A callback that returns nullopt drops the match, so an element without its required
        // attribute yields no tag.
        if (auto type = makeType(attributes->of(text), std::string(content->of(text))))
            tags.push_back({std::move(*type), match.range()});
    }
}

const platform::Regex& phonemePattern() {
    // Compiled on first use and then kept. The content may hold no '<', so of nested elements only
    // the innermost can match.
    static const platform::Regex pattern("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", caseInsensitive);
    return pattern;
}

const platform::Regex& subPattern() {
    static const platform::Regex pattern("<sub\\s+([^>]+)>([^<]*)</sub>", caseInsensitive);
    return pattern;
}

const platform::Regex& sayAsPattern() {
    static const platform::Regex pattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", caseInsensitive);
    return pattern;
}

} // namespace

std::vector<SSMLParsedTag> parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    enumerateMatches(
        phonemePattern(), text,
        [](std::string_view attributes, std::string content) {
            auto ph = attribute(attributes, "ph");
            if (!ph) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>({.kind = Kind::phoneme,
                                                          .alphabet = attribute(attributes, "alphabet").value_or("ipa"),
                                                          .ph = std::move(*ph),
                                                          .content = std::move(content)});
        },
        tags);
    enumerateMatches(
        subPattern(), text,
        [](std::string_view attributes, std::string content) {
            auto alias = attribute(attributes, "alias");
            if (!alias) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>(
                {.kind = Kind::sub, .alias = std::move(*alias), .content = std::move(content)});
        },
        tags);
    enumerateMatches(
        sayAsPattern(), text,
        [](std::string_view attributes, std::string content) {
            auto interpretAs = attribute(attributes, "interpret-as");
            if (!interpretAs) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>({.kind = Kind::sayAs,
                                                          .interpretAs = std::move(*interpretAs),
                                                          .format = attribute(attributes, "format"),
                                                          .content = std::move(content)});
        },
        tags);
    // The searches leave the list grouped by kind: a phoneme at 40 and subs at 10 and 70 arrive as
    // 40, 10, 70 and leave as 70, 40, 10.
    std::ranges::stable_sort(tags, std::greater<>(), [](const SSMLParsedTag& tag) { return tag.range.begin; });
    return tags;
}

} // namespace norvox::SSMLTagParser

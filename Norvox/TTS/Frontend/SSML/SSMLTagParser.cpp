#include "Norvox/TTS/Frontend/SSML/SSMLTagParser.hpp"

#include "platform/core/Regex.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

namespace norvox::SSMLTagParser {
namespace {

using Kind = SSMLParsedTag::TagType::Kind;
constexpr platform::Regex::Options caseInsensitive{.caseInsensitive = true};

// The pattern of the first `name="..."` or `name='...'` of an attribute text; the value ends at
// the first quote mark of either kind.
platform::Regex attributePattern(std::string_view name) {
    return platform::Regex("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive);
}

// The attributes the elements read, each pattern compiled once.
struct AttributePatterns {
    platform::Regex ph = attributePattern("ph");
    platform::Regex alphabet = attributePattern("alphabet");
    platform::Regex alias = attributePattern("alias");
    platform::Regex interpretAs = attributePattern("interpret-as");
    platform::Regex format = attributePattern("format");
};

const AttributePatterns& attributePatterns() {
    static const AttributePatterns patterns;
    return patterns;
}

// The value `pattern` (an attribute pattern) finds in the attribute text, or nothing.
std::optional<std::string> attribute(std::string_view attributes, const platform::Regex& pattern) {
    const auto match = pattern.firstMatch(attributes);
    if (!match || !match->group(1)) return std::nullopt;
    return std::string(match->group(1)->of(attributes));
}

// The bytes of `name` (lower case) at `at` in any letter case, or nothing. An "s" also matches
// "ſ" (U+017F), which case-insensitive matching folds to it; the pattern has the last word.
std::optional<std::size_t> nameLength(std::string_view text, std::size_t at, std::string_view name) {
    const auto start = at;
    for (const char letter : name) {
        if (letter == 's' && text.substr(at, 2) == "\u017F") {
            at += 2;
        } else if (at < text.size() && std::tolower(static_cast<unsigned char>(text[at])) == letter) {
            ++at;
        } else {
            return std::nullopt;
        }
    }
    return at - start;
}

// The bytes of the closing tag "</name>" at `at`, or nothing.
std::optional<std::size_t> closingTagLength(std::string_view text, std::size_t at, std::string_view name) {
    if (text.substr(at, 2) != "</") return std::nullopt;
    const auto length = nameLength(text, at + 2, name);
    if (!length || text.substr(at + 2 + *length, 1) != ">") return std::nullopt;
    return 3 + *length;
}

// What `pattern.allMatches(text)` finds for the element `name`, in time linear in the text. An
// element runs from "<name" over its attributes to the first ">", over its content to the next
// "<", and ends with "</name>": every start before one ">" shares that content and closing tag.
// So the pattern searches only where the closing tag stands, from the first start to the end of
// that tag. (Searching the whole text tries every start, each reading to the next ">": the
// square of a text of unclosed elements.)
std::vector<platform::Regex::Match> elementMatches(const platform::Regex& pattern, std::string_view name,
                                                   std::string_view text) {
    constexpr auto none = std::string_view::npos;
    std::vector<platform::Regex::Match> matches;
    std::size_t from = 0; // where the search goes on
    auto start = text.find('<');
    std::size_t contentEnd = 0;
    for (auto close = text.find('>'); close != none && start != none; close = text.find('>', close + 1)) {
        if (start < from) start = text.find('<', from);
        if (start == none) break;
        if (start > close) continue;
        if (contentEnd <= close) contentEnd = text.find('<', close + 1);
        if (contentEnd == none) break;
        const auto closing = closingTagLength(text, contentEnd, name);
        const auto end = contentEnd + closing.value_or(0);
        const auto match = closing ? pattern.firstMatch(text.substr(start, end - start)) : std::nullopt;
        if (!match) {
            from = close + 1;
            continue;
        }
        std::vector<std::optional<platform::ByteRange>> groups;
        for (std::size_t group = 0; group <= match->groupCount(); ++group) {
            auto range = match->group(group);
            if (range) *range = {range->begin + start, range->end + start};
            groups.push_back(range);
        }
        matches.emplace_back(std::move(groups));
        from = end;
        close = end - 1;
    }
    return matches;
}

using MakeType = std::function<std::optional<SSMLParsedTag::TagType>(std::string_view attributes, std::string content)>;

void enumerateMatches(const platform::Regex& pattern, std::string_view name, std::string_view text,
                      const MakeType& makeType, std::vector<SSMLParsedTag>& tags) {
    for (const auto& match : elementMatches(pattern, name, text)) {
        const auto attributes = match.group(1), content = match.group(2);
        if (!attributes || !content) continue;
        if (auto type = makeType(attributes->of(text), std::string(content->of(text))))
            tags.push_back({std::move(*type), match.range()});
    }
}

const platform::Regex& phonemePattern() {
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
        phonemePattern(), "phoneme", text,
        [](std::string_view attributes, std::string content) {
            auto ph = attribute(attributes, attributePatterns().ph);
            if (!ph) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>(
                {.kind = Kind::phoneme,
                 .alphabet = attribute(attributes, attributePatterns().alphabet).value_or("ipa"),
                 .ph = std::move(*ph),
                 .content = std::move(content)});
        },
        tags);
    enumerateMatches(
        subPattern(), "sub", text,
        [](std::string_view attributes, std::string content) {
            auto alias = attribute(attributes, attributePatterns().alias);
            if (!alias) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>(
                {.kind = Kind::sub, .alias = std::move(*alias), .content = std::move(content)});
        },
        tags);
    enumerateMatches(
        sayAsPattern(), "say-as", text,
        [](std::string_view attributes, std::string content) {
            auto interpretAs = attribute(attributes, attributePatterns().interpretAs);
            if (!interpretAs) return std::optional<SSMLParsedTag::TagType>();
            return std::optional<SSMLParsedTag::TagType>({.kind = Kind::sayAs,
                                                          .interpretAs = std::move(*interpretAs),
                                                          .format = attribute(attributes, attributePatterns().format),
                                                          .content = std::move(content)});
        },
        tags);
    std::ranges::stable_sort(tags, std::greater<>(), [](const SSMLParsedTag& tag) { return tag.range.begin; });
    return tags;
}

} // namespace norvox::SSMLTagParser

// SSML markup (any bytes): the processor never crashes, its overrides come in ascending word
// order, and it finds exactly the elements a search of the whole text with each element's
// pattern finds, less those without their required attribute.
#include "Norvox/TTS/Frontend/SSML/SSMLProcessor.hpp"
#include "Norvox/TTS/Frontend/SSML/SSMLTagParser.hpp"
#include "platform/core/Regex.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Element {
    const char* pattern;
    const char* requiredAttribute;
};

constexpr Element elements[] = {
    {"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", "\\bph\\s*=\\s*[\"']([^\"']*)[\"']"},
    {"<sub\\s+([^>]+)>([^<]*)</sub>", "\\balias\\s*=\\s*[\"']([^\"']*)[\"']"},
    {"<say-as\\s+([^>]+)>([^<]*)</say-as>", "\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']"},
};

// The element ranges of a plain search, one pattern after the other, left to right.
std::vector<platform::ByteRange> searchedRanges(std::string_view text) {
    constexpr platform::Regex::Options caseInsensitive{.caseInsensitive = true};
    std::vector<platform::ByteRange> ranges;
    for (const auto& element : elements) {
        const platform::Regex pattern(element.pattern, caseInsensitive);
        const platform::Regex attribute(element.requiredAttribute, caseInsensitive);
        for (const auto& match : pattern.allMatches(text)) {
            const auto attributes = match.group(1);
            const auto value = attributes ? attribute.firstMatch(attributes->of(text)) : std::nullopt;
            if (value && value->group(1) && match.group(2)) ranges.push_back(match.range());
        }
    }
    return ranges;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = norvox::SSMLProcessor::process(text);
    if (!std::ranges::is_sorted(result.phoneticOverrides, {}, [](const auto& entry) { return entry.wordIndex; }))
        std::abort();
    if (text.find('<') == std::string_view::npos) return 0;
    std::vector<platform::ByteRange> parsed;
    for (const auto& tag : norvox::SSMLTagParser::parse(text))
        parsed.push_back(tag.range);
    auto searched = searchedRanges(text);
    const auto byStart = [](const platform::ByteRange& a, const platform::ByteRange& b) { return a.begin < b.begin; };
    std::ranges::sort(parsed, byStart);
    std::ranges::sort(searched, byStart);
    if (parsed != searched) std::abort();
    return 0;
}

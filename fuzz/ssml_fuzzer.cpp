// SSML markup (any bytes): the processor never crashes, its overrides come in ascending word
// order, and on texts up to 1 KiB it finds exactly the elements a search of the whole text with
// each element's pattern finds, less those without their required attribute.
#include "Norvox/TTS/Frontend/SSML/SSMLProcessor.hpp"
#include "Norvox/TTS/Frontend/SSML/SSMLTagParser.hpp"
#include "platform/core/Regex.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Element {
    platform::Regex pattern;
    platform::Regex requiredAttribute;
};

// The elements' patterns, compiled once for the whole run.
const std::array<Element, 3>& elements() {
    constexpr platform::Regex::Options caseInsensitive{.caseInsensitive = true};
    const auto element = [&](const char* pattern, const char* requiredAttribute) {
        return Element{platform::Regex(pattern, caseInsensitive), platform::Regex(requiredAttribute, caseInsensitive)};
    };
    static const std::array<Element, 3> compiled{
        element("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", "\\bph\\s*=\\s*[\"']([^\"']*)[\"']"),
        element("<sub\\s+([^>]+)>([^<]*)</sub>", "\\balias\\s*=\\s*[\"']([^\"']*)[\"']"),
        element("<say-as\\s+([^>]+)>([^<]*)</say-as>", "\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']"),
    };
    return compiled;
}

// The element ranges of a plain search, one pattern after the other, left to right.
std::vector<platform::ByteRange> searchedRanges(std::string_view text) {
    std::vector<platform::ByteRange> ranges;
    for (const auto& element : elements()) {
        for (const auto& match : element.pattern.allMatches(text)) {
            const auto attributes = match.group(1);
            const auto value = attributes ? element.requiredAttribute.firstMatch(attributes->of(text)) : std::nullopt;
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
    // The plain search tries every start and reads from each to the next ">": the square of a
    // text of unclosed elements. The parser is compared with it on short texts only.
    if (text.size() > 1024 || text.find('<') == std::string_view::npos) return 0;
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

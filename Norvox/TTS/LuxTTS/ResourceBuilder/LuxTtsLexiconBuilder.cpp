/*
 * Turns parsed Festival entries into tab-separated rows and, for the file form, one compressed
 * stream. Made rows are written first and authored rows after them, into the same string, and the
 * compressing step works on exactly that text. Nothing is sorted, so the order of both inputs
 * decides the order of the output.
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/LuxTtsLexiconBuilder.hpp"

#include "Norvox/TTS/LuxTTS/ResourceBuilder/ArpabetTranscriber.hpp"
#include "platform/core/RawDeflate.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace norvox {
namespace {

// The authored rows, each checked to be a row and ended with a line feed.
void appendAuthored(std::string& out, std::string_view rows) {
    for (std::size_t begin = 0; begin < rows.size();) {
        const auto end = std::min(rows.find('\n', begin), rows.size());
        const auto line = rows.substr(begin, end - begin);
        // A last line without a line feed has its end at rows.size(), so begin passes the size and
        // the loop stops: "a\tb\n\nc\td" gives two rows.
        begin = end + 1;
        if (line.empty()) continue;
        if (line.find('\t') == std::string_view::npos)
            throw std::invalid_argument("an added lexicon row without a tab: " + std::string(line));
        out += line;
        out += '\n';
    }
}

} // namespace

std::string LuxTtsLexiconBuilder::rows(std::span<const FestivalLexiconEntry> entries, std::string_view additions) {
    std::string out;
    std::unordered_set<std::string_view> written;
    written.reserve(entries.size());
    for (const auto& entry : entries) {
        // The set holds views into `entries`, which must stay unchanged during the loop.
        if (!written.insert(entry.word).second) continue;
        out += entry.word;
        out += '\t';
        out += ArpabetTranscriber::transcribe(entry.syllables);
        out += '\n';
    }
    appendAuthored(out, additions);
    return out;
}

std::vector<std::uint8_t> LuxTtsLexiconBuilder::file(std::span<const FestivalLexiconEntry> entries,
                                                     std::string_view additions) {
    const auto text = rows(entries, additions);
    return platform::rawdeflate::deflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace norvox

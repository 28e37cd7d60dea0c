#pragma once

#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconEntry.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The LuxTTS lexicon made from a Festival lexicon: one tab-separated row per word, the word and
// its IPA default form, in the order of the source. A word with several entries (one per part
// of speech) keeps its first, which the source gives to the commoner use ("a" as the article);
// the other uses of such homographs are the G2P aux document's business, and an authored row
// can replace a default that reads badly.
class LuxTtsLexiconBuilder {
public:
    // The rows, each ending in a line feed, then `additions`: authored rows (word, tab, IPA) for
    // words the source lacks, such as contractions; coming last, they replace a made row of the
    // same word when read. Throws ArpabetTranscriber::Error for a phone without an IPA form, and
    // std::invalid_argument for an addition line without a tab.
    static std::string rows(std::span<const FestivalLexiconEntry> entries, std::string_view additions = {});
    // The lexicon file: `rows` as one raw DEFLATE stream.
    static std::vector<std::uint8_t> file(std::span<const FestivalLexiconEntry> entries,
                                          std::string_view additions = {});
};

} // namespace norvox

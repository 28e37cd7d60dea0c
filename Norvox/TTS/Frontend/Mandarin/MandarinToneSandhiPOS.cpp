/*
 * Applies tone changes in place with word boundaries and tags taken into account. The ranges are
 * clamped once and then used by all passes: bu and yi over the whole run, third tones inside each
 * word, and last third tones between neighbouring words.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhiPOS.hpp"

#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhi.hpp"

#include <algorithm>
#include <optional>

namespace norvox::MandarinToneSandhiPOS {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Range = std::pair<std::size_t, std::size_t>;

// The word's range inside [0, count); an inverted range is empty.
Range clamped(const Range& word, std::size_t count) {
    const auto last = std::min(word.second, count);
    // With 3 syllables, the word {5, 7} becomes the empty {3, 3}.
    return {std::min(word.first, last), last};
}

} // namespace

void apply(std::vector<Syllable>& syllables, const std::vector<Range>& words, const std::vector<std::string>& tags) {
    const auto count = syllables.size();
    if (count < 2) return;
    std::vector<Range> ranges;
    ranges.reserve(words.size());
    for (const auto& word : words)
        ranges.push_back(clamped(word, count));
    std::vector<std::optional<std::size_t>> wordOf(count);
    for (std::size_t w = 0; w < ranges.size(); ++w) {
        for (auto i = ranges[w].first; i < ranges[w].second; ++i)
            wordOf[i] = w;
    }
    const auto isOneSyllableNumeral = [&](std::size_t index) {
        // A syllable outside every range has no word, so it is never taken for a numeral.
        const auto w = wordOf[index];
        return w && ranges[*w].second - ranges[*w].first == 1 && *w < tags.size() && tags[*w] == "m";
    };

    for (std::size_t j = 0; j + 1 < count; ++j) {
        auto& current = syllables[j];
        const auto& next = syllables[j + 1];
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            // Compares letters only, not tones: shi4 bu4 shi4 keeps bu4, while shi4 bu4 qu4 gets
            // bu2.
            const bool questionForm = j > 0 && syllables[j - 1].base == next.base;
            if (!questionForm) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1 && !isOneSyllableNumeral(j)) {
            if (next.tone >= 1 && next.tone <= 3)
                current.tone = 4;
            else if (next.tone == 4)
                current.tone = 2;
        }
    }
    for (const auto& range : ranges)
        MandarinToneSandhi::applyThirdTones(syllables, range.first, range.second);
    // Runs after the pass inside words, whose results it sees: the words [3] [3 3] are 3, 2 3 by
    // now, so the first keeps its tone 3. Three one-syllable words 3, 3, 3 become 2, 2, 3.
    for (std::size_t w = 0; w + 1 < ranges.size(); ++w) {
        const auto& word = ranges[w];
        const auto& following = ranges[w + 1];
        // An empty range has no last syllable, and with an end of 0 the index below would wrap
        // around.
        if (word.first == word.second || following.first == following.second) continue;
        auto& last = syllables[word.second - 1];
        if (last.tone == 3 && syllables[following.first].tone == 3) last.tone = 2;
    }
}

} // namespace norvox::MandarinToneSandhiPOS

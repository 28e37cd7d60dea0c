/*
 * Rewrites tones in place in two passes, first bu and yi by the tone that follows them, then runs
 * of third tones.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhi.hpp"

namespace norvox::MandarinToneSandhi {

using Syllable = MandarinPinyinNormalizer::Syllable;

void applyThirdTones(std::vector<Syllable>& syllables, std::size_t first, std::size_t last) {
    for (auto i = first; i < last;) {
        auto end = i;
        while (end < last && syllables[end].tone == 3)
            ++end;
        for (auto j = i; j + 1 < end; ++j)
            syllables[j].tone = 2;
        // A run continues at its end, and a syllable of another tone is stepped over so the loop
        // advances.
        i = end == i ? i + 1 : end;
    }
}

void apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        // Only the left syllable of a pair changes, so the tone read on its right is still the
        // original one.
        auto& previous = syllables[i - 1];
        const auto tone = syllables[i].tone;
        if (previous.base == "bu" && previous.tone == 4 && tone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            if (tone >= 1 && tone <= 3)
                previous.tone = 4;
            else if (tone == 4)
                previous.tone = 2;
        }
    }
    applyThirdTones(syllables, 0, syllables.size());
}

} // namespace norvox::MandarinToneSandhi

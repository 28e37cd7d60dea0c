#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <vector>

// The spoken tones of a run of syllables: 不 (bu) before a fourth tone, 一 (yi) before other
// tones, and runs of third tones. Changes only tones, only to 2 or 4. Pure; any thread.
namespace norvox::MandarinToneSandhi {

void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

// The third-tone rule over syllables [first, last): every syllable but the last of each run of
// two or more third tones gets tone 2.
void applyThirdTones(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::size_t first, std::size_t last);

} // namespace norvox::MandarinToneSandhi

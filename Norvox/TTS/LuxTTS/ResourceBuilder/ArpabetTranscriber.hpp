#pragma once

#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconEntry.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace norvox {

// ARPAbet syllables to the IPA the LuxTTS tokenizer reads: US English symbols with the primary
// stress mark "ˈ" and the secondary mark "ˌ" written before the stressed vowel. The first
// stress-1 syllable of a word takes the primary mark, every later stress-1 or stress-2 syllable
// the secondary one; an unstressed syllable takes none. ah, er and iy change with stress
// (ʌ/ə, ɜː/ɚ, iː/i); every other phone has one form.
class ArpabetTranscriber {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws Error naming a phone that has no IPA form.
    static std::string transcribe(const std::vector<FestivalSyllable>& syllables);
};

} // namespace norvox

#pragma once

#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconEntry.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace norvox {

// Reads the compiled Festival lexicon text that Debian's CMU dictionary package ships: an
// optional "MNCL" first line, then one entry per line,
//   ("word" pos (((ph ph) 1) ((ph) 0)))
// with the word in double quotes, a part-of-speech symbol and a list of syllables, each a list
// of phone names and a stress digit. Blank lines are skipped. The nesting is fixed, so the
// reader walks each line once without recursion.
class FestivalLexiconParser {
public:
    // A line that is not an entry; the message names the line (counted from 1) and the fault.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Every entry of `text` in file order. Throws Error at the first malformed line: a word
    // that is empty, holds a backslash, a control character or invalid UTF-8, a phone name
    // that is not lower-case ASCII letters, a stress outside 0-2, an entry without syllables,
    // a syllable without phones, or anything after the closing parenthesis.
    static std::vector<FestivalLexiconEntry> parse(std::string_view text);
};

} // namespace norvox

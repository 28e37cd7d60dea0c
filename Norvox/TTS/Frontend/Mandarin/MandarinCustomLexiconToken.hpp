#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <string>

namespace norvox {

// One token of a custom-lexicon entry: a pinyin syllable that goes through erhua, sandhi and
// encoding with its neighbours, or phoneme text ("@" tokens) copied to the output as it stands.
struct MandarinCustomLexiconToken {
    enum class Kind { syllable, bopomofo };

    Kind kind = Kind::syllable;
    MandarinPinyinNormalizer::Syllable syllable{}; // kind syllable
    std::string bopomofo{};                        // kind bopomofo

    static MandarinCustomLexiconToken ofSyllable(MandarinPinyinNormalizer::Syllable syllable) {
        return {Kind::syllable, std::move(syllable), {}};
    }
    static MandarinCustomLexiconToken ofBopomofo(std::string text) { return {Kind::bopomofo, {}, std::move(text)}; }

    bool operator==(const MandarinCustomLexiconToken&) const = default;
};

} // namespace norvox

#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <string>
#include <vector>

namespace norvox {

// One piece of Mandarin text after segmentation, carrying its reading in its own form.
struct MandarinG2PSegment {
    enum class Kind {
        pinyin,           // a dictionary phrase or one character: tone-mark readings and the word
        syllables,        // the pinyin tokens of a custom-lexicon hit
        punctuation,      // one character that passes to the model
        literal,          // text copied as it stands (unread text, "@" tokens of a lexicon hit)
        bopomofoOverride, // a polyphonic character decided by the polyphone model
    };

    Kind kind = Kind::literal;
    std::vector<std::string> readings{};                         // pinyin
    std::string text{};                                          // pinyin: the word; the copied text otherwise
    std::vector<MandarinPinyinNormalizer::Syllable> syllables{}; // syllables

    bool operator==(const MandarinG2PSegment&) const = default;
};

} // namespace norvox

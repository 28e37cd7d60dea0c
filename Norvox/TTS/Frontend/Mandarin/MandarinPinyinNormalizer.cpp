/*
 * Reduces a pinyin syllable to plain base letters and a tone number. normalize accepts tone-marked
 * text and passes through what it does not know; parseDigitForm accepts letters with a final tone
 * digit and rejects everything else. Both write ü as v, so the two spellings of a syllable meet in
 * the same base.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Norvox/TTS/Frontend/Common/TextCharacters.hpp"
#include "platform/core/Unicode.hpp"

#include <unordered_map>

namespace norvox::MandarinPinyinNormalizer {
namespace {

namespace unicode = platform::unicode;

struct Mark {
    char base;
    std::int32_t tone; // 0: no tone
};

// Keys in NFC, so a vowel with a combining mark finds its precomposed entry.
const std::unordered_map<std::string, Mark>& toneMarks() {
    static const std::unordered_map<std::string, Mark> table{
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}}, {"ē", {'e', 1}}, {"é", {'e', 2}},
        {"ě", {'e', 3}}, {"è", {'e', 4}}, {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},
        {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}}, {"ū", {'u', 1}}, {"ú", {'u', 2}},
        {"ǔ", {'u', 3}}, {"ù", {'u', 4}}, {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}},
        {"ü", {'v', 0}}, {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}}, {"ḿ", {'m', 2}}};
    return table;
}

} // namespace

// "lǜ" gives the base lv and tone 4. Without a tone mark the syllable keeps its default tone.
Syllable normalize(std::string_view text) {
    Syllable syllable;
    for (const auto& character : TextCharacters::split(text)) {
        // The keys are single precomposed scalars; a character of several scalars is looked up in NFC.
        auto found = toneMarks().find(character);
        if (found == toneMarks().end() && unicode::codePointCount(character) > 1)
            found = toneMarks().find(unicode::nfc(character));
        if (found == toneMarks().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.base;
        // ü alone has tone 0 and leaves a tone found earlier in place; of several marks the last
        // one counts.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

// "Lü4" gives lv with tone 4, while "4" alone gives nothing.
std::optional<Syllable> parseDigitForm(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char last = text.back();
    if (last < '1' || last > '5') return std::nullopt;
    // The last byte is an ASCII digit, which in UTF-8 is a whole character, so cutting one byte
    // splits nothing.
    const auto lowered = unicode::lowercased(text.substr(0, text.size() - 1));
    if (lowered.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = last - '0'};
    for (const auto& character : TextCharacters::split(lowered)) {
        // NFC also accepts u followed by a combining diaeresis.
        if (unicode::nfc(character) == "ü") {
            syllable.base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else {
            // One foreign character rejects the whole text: "ni3hao3" fails at its inner 3, and a
            // tone-marked vowel fails as well.
            return std::nullopt;
        }
    }
    return syllable;
}

} // namespace norvox::MandarinPinyinNormalizer

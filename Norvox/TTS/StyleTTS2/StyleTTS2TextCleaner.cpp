/*
 * Builds the symbol list and its reverse lookup together in one static, then turns text into
 * identifiers by splitting it into grapheme clusters and looking each one up. An identifier is a
 * symbol's position in the list, so the order in which the parts are joined fixes the numbering.
 * Lookup keys and input text both go through NFC, which is what lets them match.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include "platform/core/Unicode.hpp"

namespace norvox::StyleTTS2TextCleaner {

// 109 code points, 108 characters: "'" + U+0329 near the end is one character.
const std::string_view ipaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩'ᵻ";

namespace {

struct Tables {
    std::vector<std::string> symbols;
    std::unordered_map<std::string, std::int32_t> dictionary;
};

const Tables& tables() {
    static const Tables instance = [] {
        Tables made;
        made.symbols.emplace_back(padSymbol);
        // Pad already holds 0, so punctuation takes 1 to 16, the letters 17 to 68 and the IPA
        // characters 69 to 176; reordering the parts would renumber the symbols.
        for (const auto part : {punctuation, letters, ipaLetters})
            for (auto& character : platform::unicode::graphemeClusters(part))
                made.symbols.push_back(std::move(character));
        // Keys are normalized while the list keeps each symbol as written; emplace would keep the
        // lower identifier if two symbols shared a key.
        for (std::size_t i = 0; i < made.symbols.size(); ++i)
            made.dictionary.emplace(platform::unicode::nfc(made.symbols[i]), static_cast<std::int32_t>(i));
        return made;
    }();
    return instance;
}

} // namespace

const std::vector<std::string>& symbols() { return tables().symbols; }
const std::unordered_map<std::string, std::int32_t>& dictionary() { return tables().dictionary; }
std::int64_t vocabularySize() { return static_cast<std::int64_t>(tables().symbols.size()); }

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto characters = platform::unicode::graphemeClusters(platform::unicode::nfc(text));
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + 1);
    if (prependPad) ids.push_back(0);
    const auto& table = dictionary();
    for (const auto& character : characters)
        if (const auto found = table.find(character); found != table.end()) ids.push_back(found->second);
    return ids;
}

} // namespace norvox::StyleTTS2TextCleaner

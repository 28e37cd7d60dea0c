// Words missing from the lexicon: known stems with a possessive or plural ending, initialisms,
// camel-case parts and letter-by-letter spelling.
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/Unicode.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

constexpr std::array<std::string_view, 2> possessiveEndings{"'s", "s'"};
// Compared with the last character alone, so affricates written "tʃ" and "dʒ" are caught by their
// second half.
constexpr std::array<std::string_view, 4> sibilant{"s", "z", "ʃ", "ʒ"};
constexpr std::array<std::string_view, 7> voiceless{"p", "t", "k", "f", "θ", "s", "ʃ"};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view character) {
    for (const auto member : set) {
        if (member == character) return true;
    }
    return false;
}

// Counting the apostrophe as lower case keeps a word such as "don't" in one piece in camelParts.
bool isLowerOrApostrophe(std::string_view character) {
    return character == "'" || LuxTtsCharacters::isLowercase(character);
}

} // namespace

// Tries the cheapest derivation first: a known stem plus ending, then an initialism, then
// camel-case parts, then spelling. "dog's", "dogs'" and "dogs" all lead to "dog", whose mid form
// goes through suffixS.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const auto w = LuxTtsCharacters::lowerWithApostrophe(word);
    for (const auto ending : possessiveEndings) {
        if (!w.ends_with(ending)) continue;
        if (const auto* row = lookup(std::string_view(w).substr(0, w.size() - ending.size()))) return suffixS(row->mid);
    }
    if (w.ends_with('s')) {
        if (const auto* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    }
    const auto written = LuxTtsCharacters::characters(word);
    if (written.size() > 1 && platform::unicode::uppercased(word) == word &&
        word.find('\'') == std::string_view::npos) {
        return spellLetters(word);
    }
    const auto parts = camelParts(word);
    // Also ends the recursion below: oovPron calls itself on parts of a word that split in two or
    // more, and each of those is shorter than the word.
    if (parts.size() < 2) return spellLetters(word);
    std::vector<std::string> spoken;
    spoken.reserve(parts.size());
    for (const auto& part : parts) {
        const auto partCharacters = LuxTtsCharacters::characters(part);
        // A lone letter is spoken as its name with primary stress, without asking the lexicon,
        // where "a" could be an ordinary word.
        if (partCharacters.size() == 1 && LuxTtsCharacters::isLetter(part)) {
            const auto name = letters_.find(platform::unicode::lowercased(part));
            spoken.push_back(
                letterNameWithStress(name == letters_.end() ? "" : name->second, LuxTtsCharacters::primaryStress));
        } else if (const auto* row = lookup(part)) {
            spoken.push_back(row->mid);
        } else {
            spoken.push_back(oovPron(part));
        }
    }
    return LuxTtsCharacters::joined(spoken, " ");
}

// Characters that are not letters are dropped, so a word without letters gives an empty string.
// The last letter carries the primary stress and those before it secondary stress; a single letter
// gets the primary one.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::vector<std::string> kept;
    for (auto& character : LuxTtsCharacters::characters(platform::unicode::lowercased(word))) {
        if (LuxTtsCharacters::isLetter(character)) kept.push_back(std::move(character));
    }
    std::string spelled;
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const auto name = letters_.find(kept[index]);
        spelled += letterNameWithStress(name == letters_.end() ? "" : name->second,
                                        index + 1 == kept.size() ? LuxTtsCharacters::primaryStress
                                                                 : LuxTtsCharacters::secondaryStress);
    }
    return spelled;
}

// The sibilant test must come first because "s" and "ʃ" are in both sets. "bʌs" gives "bʌsɪz",
// "kæt" gives "kæts" and "dɔɡ" gives "dɔɡz".
std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    if (pronunciation.empty()) return {};
    const auto last = LuxTtsCharacters::lastCharacter(pronunciation);
    if (contains(sibilant, last)) return std::string(pronunciation) + "ɪz";
    if (contains(voiceless, last)) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

// Strips the marks already in the name, then puts the new one directly before the first vowel, so
// "bi" has it between "b" and "i". Without a vowel the mark goes in front.
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::vector<std::string> kept;
    for (auto& character : LuxTtsCharacters::characters(name)) {
        if (!LuxTtsCharacters::isStressMark(character)) kept.push_back(std::move(character));
    }
    std::string out;
    bool placed = false;
    for (const auto& character : kept) {
        if (!placed && LuxTtsCharacters::isVowel(character)) {
            out += mark;
            placed = true;
        }
        out += character;
    }
    return placed ? out : std::string(mark) + out;
}

// Splits before a capital that starts a lower-case run and after a run of capitals: "iPhone" gives
// "i" and "Phone", "HTMLParser" gives "HTML" and "Parser". Other characters, such as digits, begin
// a part of their own: "MP3" gives "MP" and "3".
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto chars = LuxTtsCharacters::characters(word);
    std::vector<std::string> parts;
    std::string current;
    // Drops empty parts, which arise when a run consists of the one capital that begins the next
    // word.
    const auto emit = [&](std::string part) {
        if (!part.empty()) parts.push_back(std::move(part));
    };
    std::size_t i = 0;
    while (i < chars.size()) {
        if (LuxTtsCharacters::isUppercase(chars[i])) {
            auto runEnd = i;
            while (runEnd < chars.size() && LuxTtsCharacters::isUppercase(chars[runEnd]))
                ++runEnd;
            std::string run;
            for (auto k = i; k < runEnd; ++k)
                run += chars[k];
            if (runEnd < chars.size() && isLowerOrApostrophe(chars[runEnd])) {
                // The run's last capital begins the next word.
                emit(run.substr(0, run.size() - chars[runEnd - 1].size()));
                current = chars[runEnd - 1];
                i = runEnd;
            } else {
                emit(std::move(run));
                i = runEnd;
                // The run is already emitted and current is empty, so there is no tail to collect.
                continue;
            }
        } else {
            current += chars[i++];
        }
        while (i < chars.size() && isLowerOrApostrophe(chars[i]))
            current += chars[i++];
        emit(std::exchange(current, {}));
    }
    return parts;
}

} // namespace norvox

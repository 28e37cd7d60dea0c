/*
 * Converts the syllables of one word into a single IPA string. Each phone is looked up in a fixed
 * table that holds a stressed and an unstressed form, and the syllable's stress decides both the
 * form and the mark. The one thing carried from syllable to syllable is whether the primary mark
 * has been used. For example, (hh ah) with stress 0 and (l ow) with stress 1 become "həlˈoʊ".
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/ArpabetTranscriber.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace norvox {
namespace {

constexpr std::string_view primaryStress = "ˈ";
constexpr std::string_view secondaryStress = "ˌ";

struct Phone {
    std::string_view arpabet;
    std::string_view stressed;   // the form in a stressed syllable
    std::string_view unstressed; // the form in an unstressed one
    bool vowel;                  // carries the syllable's stress mark
};

// The phones of the CMU dictionary (and Festival's syllabic and flap additions).
constexpr Phone phones[] = {
    {"aa", "ɑː", "ɑː", true}, {"ae", "æ", "æ", true},    {"ah", "ʌ", "ə", true},    {"ao", "ɔː", "ɔː", true},
    {"aw", "aʊ", "aʊ", true}, {"ax", "ə", "ə", true},    {"axr", "ɚ", "ɚ", true},   {"ay", "aɪ", "aɪ", true},
    {"eh", "ɛ", "ɛ", true},   {"er", "ɜː", "ɚ", true},   {"ey", "eɪ", "eɪ", true},  {"ih", "ɪ", "ɪ", true},
    {"ix", "ɪ", "ɪ", true},   {"iy", "iː", "i", true},   {"ow", "oʊ", "oʊ", true},  {"oy", "ɔɪ", "ɔɪ", true},
    {"uh", "ʊ", "ʊ", true},   {"uw", "uː", "uː", true},  {"el", "əl", "əl", true},  {"em", "əm", "əm", true},
    {"en", "ən", "ən", true}, {"b", "b", "b", false},    {"ch", "tʃ", "tʃ", false}, {"d", "d", "d", false},
    {"dh", "ð", "ð", false},  {"dx", "ɾ", "ɾ", false},   {"f", "f", "f", false},    {"g", "ɡ", "ɡ", false},
    {"hh", "h", "h", false},  {"jh", "dʒ", "dʒ", false}, {"k", "k", "k", false},    {"l", "l", "l", false},
    {"m", "m", "m", false},   {"n", "n", "n", false},    {"ng", "ŋ", "ŋ", false},   {"nx", "n", "n", false},
    {"p", "p", "p", false},   {"r", "ɹ", "ɹ", false},    {"s", "s", "s", false},    {"sh", "ʃ", "ʃ", false},
    {"t", "t", "t", false},   {"th", "θ", "θ", false},   {"v", "v", "v", false},    {"w", "w", "w", false},
    {"y", "j", "j", false},   {"z", "z", "z", false},    {"zh", "ʒ", "ʒ", false},
};

// Compares names exactly, so upper-case names or names with a stress digit such as "ah0" throw.
const Phone& phone(const std::string& name) {
    const auto found = std::find_if(std::begin(phones), std::end(phones),
                                    [&](const Phone& candidate) { return candidate.arpabet == name; });
    if (found == std::end(phones)) throw ArpabetTranscriber::Error("phone \"" + name + "\" has no IPA form");
    return *found;
}

} // namespace

std::string ArpabetTranscriber::transcribe(const std::vector<FestivalSyllable>& syllables) {
    std::string out;
    bool primaryTaken = false;
    for (const auto& syllable : syllables) {
        std::string_view mark;
        // Later stress-1 syllables fall through to the secondary mark: stresses 1, 0, 1 give "ˈ",
        // nothing and "ˌ". A stress-2 syllable ahead of them does not use up the primary mark.
        if (syllable.stress == 1 && !primaryTaken) {
            mark = primaryStress;
            primaryTaken = true;
        } else if (syllable.stress != 0) {
            mark = secondaryStress;
        }
        // Stops at the first vowel, so a syllable listing two still gets one mark. An unknown
        // phone throws here or, if it follows the vowel, in the loop below.
        const auto vowelAt = std::find_if(syllable.phones.begin(), syllable.phones.end(),
                                          [](const std::string& name) { return phone(name).vowel; });
        for (auto it = syllable.phones.begin(); it != syllable.phones.end(); ++it) {
            const auto& form = phone(*it);
            // A syllable without a vowel takes its mark in front.
            if (it == vowelAt || (vowelAt == syllable.phones.end() && it == syllable.phones.begin())) out += mark;
            // Any stress other than 0 selects the stressed form, so "er" is "ɜː" under secondary
            // stress too.
            out += syllable.stress == 0 ? form.unstressed : form.stressed;
        }
    }
    return out;
}

} // namespace norvox

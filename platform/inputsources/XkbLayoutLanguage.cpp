/*
 * Maps an XKB layout name to a language tag by an exact, case-sensitive search through a small
 * constant table. The table is needed because many layouts carry a country's code rather than a
 * language's: "be" is the Belgian layout and gives "fr", while Belarusian is "by".
 */
#include "platform/inputsources/XkbLayoutLanguage.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace platform::inputsources {
namespace {

// Layouts named after a country, with the language they are written in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> layoutLanguages{{
    {"us", "en"}, {"gb", "en"}, {"au", "en"}, {"ie", "en"},    {"ru", "ru"},  {"ua", "uk"}, {"by", "be"},
    {"no", "nb"}, {"cz", "cs"}, {"sk", "sk"}, {"de", "de"},    {"at", "de"},  {"ch", "de"}, {"fr", "fr"},
    {"be", "fr"}, {"ca", "fr"}, {"es", "es"}, {"latam", "es"}, {"it", "it"},  {"pt", "pt"}, {"br", "pt-BR"},
    {"nl", "nl"}, {"pl", "pl"}, {"se", "sv"}, {"fi", "fi"},    {"dk", "da"},  {"is", "is"}, {"ee", "et"},
    {"lv", "lv"}, {"lt", "lt"}, {"hu", "hu"}, {"ro", "ro"},    {"bg", "bg"},  {"rs", "sr"}, {"hr", "hr"},
    {"si", "sl"}, {"gr", "el"}, {"tr", "tr"}, {"il", "he"},    {"ara", "ar"}, {"ir", "fa"}, {"jp", "ja"},
    {"kr", "ko"}, {"cn", "zh"},
}};

} // namespace

std::string xkbLayoutLanguage(const std::string& layout) {
    std::string_view name(layout);
    // "ru(phonetic)" is cut to "ru"; without a separator find_first_of gives npos and substr keeps
    // the whole name.
    name = name.substr(0, name.find_first_of("+("));
    for (auto [known, language] : layoutLanguages) {
        if (known == name) return std::string(language);
    }
    return {};
}

} // namespace platform::inputsources

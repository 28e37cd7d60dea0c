/*
 * Maps each language to its code and script through one constant table. Lookups by language index
 * the table directly, while the lookup by code scans it from the top, so both directions share the
 * same rows.
 */
#include "Norvox/Foundation/Language.hpp"

namespace norvox {
namespace {

struct Row {
    Language language;
    std::string_view code;
    Script script;
};

// Row order must match the enumerators of Language, because rowOf uses the enum value as index:
// romanian is 6 and finds "ro" in table[6]. A forgotten row would still compile, leaving a
// zero-initialized last row with an empty code.
constexpr std::array<Row, 28> table{{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

const Row& rowOf(Language language) { return table[static_cast<std::size_t>(language)]; }

} // namespace

std::string_view rawValue(Language language) { return rowOf(language).code; }

// Codes are unique in the table, so the first match is the only one; "EN" or "en " finds nothing.
std::optional<Language> languageFromRawValue(std::string_view code) {
    for (const auto& row : table) {
        if (row.code == code) return row.language;
    }
    return std::nullopt;
}

Script script(Language language) { return rowOf(language).script; }

} // namespace norvox

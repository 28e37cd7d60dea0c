/*
 * Runs the library's grammar normaliser for one of seven languages. One table serves both lookups,
 * so a language's code and its parsing cannot drift apart.
 */
#include "Norvox/TextNormalization/NemoTextNormalizer.hpp"

#include "Lextide/include/lextide.h"
#include "Norvox/TextNormalization/LibraryString.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

using Language = NemoTextNormalizer::Language;

constexpr std::array<std::pair<Language, std::string_view>, 7> rawValues{{
    {Language::english, "en"},
    {Language::mandarin, "zh"},
    {Language::japanese, "ja"},
    {Language::french, "fr"},
    {Language::spanish, "es"},
    {Language::german, "de"},
    {Language::hindi, "hi"},
}};

} // namespace

std::string_view NemoTextNormalizer::rawValue(Language language) {
    for (const auto& [value, raw] : rawValues)
        if (value == language) return raw;
    // Reached only for a value that has no row in the table.
    return {};
}

std::optional<Language> NemoTextNormalizer::language(std::string_view rawValue) {
    for (const auto& [value, raw] : rawValues)
        if (raw == rawValue) return value;
    return std::nullopt;
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language language) {
    const std::string code(rawValue(language));
    // Both C strings outlive the call. On NULL the full text comes back, even what follows an
    // inner NUL the library never saw.
    return library_string::take(nemo_tn_fst(library_string::argument(text).c_str(), code.c_str()))
        .value_or(std::string(text));
}

} // namespace norvox

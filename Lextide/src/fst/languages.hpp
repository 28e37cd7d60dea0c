#pragma once

#include <optional>
#include <string>
#include <string_view>

// The grammar normaliser of the seven languages: de, en, es, fr, hi, ja, zh.
namespace lextide::fst {

// `text` normalized by the grammars of the language with this exact two-letter code; nothing
// for any other code ("EN", "en-US", ""). The first call for a language loads its grammars.
std::optional<std::string> normalize_language(std::string_view code, std::string_view text);

} // namespace lextide::fst

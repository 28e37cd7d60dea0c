#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The StyleTTS2 symbol table: pad, 16 punctuation marks (space last), the ASCII letters and 108
// IPA characters, 177 symbols in all. A symbol is a user-perceived character, so the apostrophe
// followed by U+0329 is one symbol (174) and the lone apostrophe another (175). The tables are
// made once on first use; any thread may call these functions.
namespace norvox::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
extern const std::string_view ipaLetters;

// The symbols in identifier order.
const std::vector<std::string>& symbols();
// Symbol (in normalization form C) → identifier.
const std::unordered_map<std::string, std::int32_t>& dictionary();
std::int64_t vocabularySize();

// The identifier of every character of `text` found in the table, compared under canonical
// equivalence (c + U+0327 is ç); other characters are dropped. Identifier 0 first with
// `prependPad`. Never fails; invalid UTF-8 is read as replacement characters, which are dropped.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

} // namespace norvox::StyleTTS2TextCleaner

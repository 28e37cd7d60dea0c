#pragma once

#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"

#include <string>
#include <string_view>

// Writes out, before English text is phonemized, what a speaker says for its numbers and
// numeral-like forms. Three stages: Roman-numeral enumerators ("(ii)", "iv." at a line start)
// become cardinal words; then the library's "en" grammar rewrites the text, and its result is
// final when it changed anything; otherwise seven rules spell out meridiem times, decades,
// decimals, ordinals, numbers with leading zeros, years and plain numbers, in that order.
// Words come from the say-as interpreter with every "-" turned into a blank; a reading that
// still holds a numeric character leaves its match as written. Never fails. Pure apart from
// patterns compiled once on first use; any thread may call it.
namespace norvox::EnglishTextNormalizer {

std::string normalizeForFrontend(std::string_view text, const TextNormalizationGrammar& grammar);

} // namespace norvox::EnglishTextNormalizer

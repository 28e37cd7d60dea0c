#pragma once

#include <span>
#include <string_view>

namespace platform::whisper {

// Codes of the languages the models know, in the order of their language tokens; the
// largest vocabulary has all of them, the others all but the last.
std::span<const std::string_view> whisperLanguageCodes();
// Position of a code in that table, or -1.
int whisperLanguageId(std::string_view code);

} // namespace platform::whisper

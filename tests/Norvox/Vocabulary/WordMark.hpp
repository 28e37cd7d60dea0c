#pragma once

#include <string>

namespace vocabtest {

// U+2581, the mark a token piece carries where a word begins.
inline const std::string wordMark = "\xE2\x96\x81";

} // namespace vocabtest

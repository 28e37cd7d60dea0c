#pragma once

#include <string>
#include <string_view>
#include <vector>

// The characters (extended grapheme clusters) of the short texts the Chinese front end splits
// by the thousand: single characters, words and pinyin readings.
namespace norvox::TextCharacters {

// The same as platform::unicode::graphemeClusters. A text whose scalars all lie in ranges where
// every scalar is a cluster of its own (printable ASCII, Latin letters without combining marks,
// CJK ideographs, kana, bopomofo, CJK and full-width punctuation) is split scalar by scalar
// without a break iterator; any other text goes through the break iterator.
std::vector<std::string> split(std::string_view text);

} // namespace norvox::TextCharacters

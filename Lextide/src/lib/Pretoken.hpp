#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lextide {

// One token of a sentence for the span search of both sentence drivers.
struct Pretoken {
    std::string text;      // the token's characters: never empty, no white space
    std::string separator; // written before the token on output: "" or " "
};

// Splits a sentence into words at white space, then splits the edge punctuation ! " ( ) , . : ; ?
// [ ] ` { } off both ends of each word and cuts the rest at the inner split characters
// ! ' ( ) ? [ ] { } § – (each one token). The first token of a word carries " " unless it starts
// the text; every other token carries "".
std::vector<Pretoken> pretokenize(std::string_view text);

// Appends `separator` and `text` to `output`; with an empty separator, a closing character
// (! ) ? ] } –) at the end of the output followed by an ASCII letter or digit gets one space.
void push_detokenized(std::string& output, std::string_view separator, std::string_view text);

} // namespace lextide

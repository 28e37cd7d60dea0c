#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tdttest {

// A piece written with "_" for the word-boundary marker U+2581.
inline std::string piece(std::string_view text) {
    std::string result;
    for (const char c : text)
        result += c == '_' ? std::string("\u2581") : std::string(1, c);
    return result;
}

// The pieces, each written as for piece().
inline std::vector<std::string> pieces(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> result;
    for (const auto text : texts)
        result.push_back(piece(text));
    return result;
}

} // namespace tdttest

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Joining runs of words, as the passes and the boosters rebuild phrases and texts.
namespace norvox::wordlists {

// words[from] ... words[from + count - 1] with `separator` between them (the caller keeps the
// run inside the list).
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count,
                   std::string_view separator = " ");
// Every word.
inline std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
    return joined(words, 0, words.size(), separator);
}

} // namespace norvox::wordlists

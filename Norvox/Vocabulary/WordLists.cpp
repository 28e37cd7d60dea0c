/*
 * Rebuilds a phrase from a run of words, putting the separator before each word but the first; a
 * count of 0 gives an empty string.
 */
#include "Norvox/Vocabulary/WordLists.hpp"

namespace norvox::wordlists {

std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count,
                   std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += separator;
        text += words[from + i];
    }
    return text;
}

} // namespace norvox::wordlists

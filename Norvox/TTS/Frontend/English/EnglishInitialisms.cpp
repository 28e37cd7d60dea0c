/*
 * Keeps the words in a function-local static, so the returned reference outlives the call.
 */
#include "Norvox/TTS/Frontend/English/EnglishInitialisms.hpp"

namespace norvox::EnglishInitialisms {

const std::set<std::string, std::less<>>& letterNameOverrides() {
    static const std::set<std::string, std::less<>> words{"AI", "US"};
    return words;
}

} // namespace norvox::EnglishInitialisms

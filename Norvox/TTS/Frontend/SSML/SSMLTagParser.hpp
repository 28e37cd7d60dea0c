#pragma once

#include "Norvox/TTS/Frontend/SSML/SSMLParsedTag.hpp"

#include <string_view>
#include <vector>

// Finds the complete <phoneme>, <sub> and <say-as> elements of a text whose content holds no
// markup, by three case-insensitive patterns compiled once; an element without its required
// attribute (ph, alias, interpret-as) is left out. Stateless; any thread.
namespace norvox::SSMLTagParser {

// The elements in the order they are to be applied: the one starting furthest right first.
std::vector<SSMLParsedTag> parse(std::string_view text);

} // namespace norvox::SSMLTagParser

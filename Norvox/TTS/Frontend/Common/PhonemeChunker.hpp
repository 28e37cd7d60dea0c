#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Cuts a long phoneme string into pieces an acoustic model accepts, preferring to cut just after
// white space or a punctuation mark so that each piece ends at a natural pause. A pure
// function: any number of threads may call it at once.
namespace norvox::PhonemeChunker {

// Characters after which a cut may fall, compared as whole units.
using BoundarySet = std::set<std::string, std::less<>>;

// "," "." ";" ":" "!" "?", the horizontal ellipsis and the em dash.
const BoundarySet& defaultBoundaryPunctuation();

// The pieces of `text` in order. Units are user-perceived characters, or single code points
// when `countsUnicodeScalars` is set (a letter and its combining mark are then two units).
// Each piece holds at most `maxLength` units before it is trimmed of white space and line
// breaks, and none is empty; the cut falls after the last white space or boundary unit of the
// window (never after its first unit), else hard at the window's end. Throws
// std::invalid_argument for a `maxLength` below 1.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLength,
                               const BoundarySet& boundaryPunctuation = defaultBoundaryPunctuation(),
                               bool countsUnicodeScalars = false);

} // namespace norvox::PhonemeChunker

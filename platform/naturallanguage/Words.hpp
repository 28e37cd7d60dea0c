#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The words of a text as the taggers see them: runs of letters, digits and apostrophes.
namespace platform::naturallanguage::words {

// The word that starts at `offset`; empty when none does.
std::string_view wordAt(std::string_view text, std::size_t offset);
// The word before the one at `offset`, lower-cased; empty when there is none.
std::string previousWordLowercased(std::string_view text, std::size_t offset);

} // namespace platform::naturallanguage::words

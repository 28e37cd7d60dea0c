#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace norvox {

// The normal form of a term or of one of its aliases, as transcript spans are matched against.
struct NormalizedForm {
    std::string normalized;                  // normalizeForSimilarity of the text
    std::size_t wordCount = 0;               // space-separated pieces of `normalized`
    std::optional<std::string> matchedAlias; // the alias as given; absent for the term itself

    friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
};

} // namespace norvox

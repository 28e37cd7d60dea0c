#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace norvox {

// The punctuation tidying both Chatterbox tokenizers share; each brings its own replacement
// table and sentence enders. Pure functions.
struct ChatterboxPunctuation {
    ChatterboxPunctuation() = delete;

    using Replacement = std::pair<std::string_view, std::string_view>;

    // The sentence spoken for an empty request.
    static constexpr std::string_view emptyRequest = "You need to add some text for me to talk.";

    // A leading lower-case letter upper-cased, white space folded into single blanks, the
    // replacements applied in order, trailing blanks removed, and "." appended unless the
    // text is empty or ends in one of `enders`.
    static std::string tidy(std::string_view text, std::span<const Replacement> replacements,
                            std::span<const std::string_view> enders);
};

} // namespace norvox

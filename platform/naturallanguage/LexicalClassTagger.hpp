#pragma once

#include "platform/naturallanguage/LexicalClass.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::naturallanguage {

// Tells the lexical class of a word in its sentence. Implementations are safe for concurrent
// calls.
class LexicalClassTagger {
public:
    virtual ~LexicalClassTagger() = default;
    // The class of the word that starts at the byte `offset` of the UTF-8 `text`; none when
    // no word starts there or the tagger cannot tell.
    virtual std::optional<LexicalClass> tagOfWordAt(std::string_view text, std::size_t offset) const = 0;
};

} // namespace platform::naturallanguage

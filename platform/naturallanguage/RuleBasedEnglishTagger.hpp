#pragma once

#include "platform/naturallanguage/LexicalClassTagger.hpp"

namespace platform::naturallanguage {

// A small English tagger that looks only at the word before: after a determiner or a
// possessive a word is a noun ("a dash", "my period", "John's dash"), after "to" or a modal
// verb it is a verb ("to dash", "can dash"); otherwise it cannot tell. Stateless; safe from
// any thread.
class RuleBasedEnglishTagger final : public LexicalClassTagger {
public:
    std::optional<LexicalClass> tagOfWordAt(std::string_view text, std::size_t offset) const override;
};

} // namespace platform::naturallanguage

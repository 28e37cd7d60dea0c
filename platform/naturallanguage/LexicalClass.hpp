#pragma once

namespace platform::naturallanguage {

// The lexical class of a word, as far as the speech package asks about it.
enum class LexicalClass { noun, verb, adjective, adverb, other };

} // namespace platform::naturallanguage

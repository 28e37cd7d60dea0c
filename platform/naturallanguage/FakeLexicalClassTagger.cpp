/*
 * Serves lexical classes from a table filled through tag() and logs each word looked up. One mutex
 * guards both the table and the log.
 */
#include "platform/naturallanguage/FakeLexicalClassTagger.hpp"

#include "platform/naturallanguage/Words.hpp"

namespace platform::naturallanguage {

void FakeLexicalClassTagger::tag(std::string word, LexicalClass lexicalClass) {
    const std::lock_guard lock(mutex_);
    // Tagging a word again replaces its class.
    table_[std::move(word)] = lexicalClass;
}

std::optional<LexicalClass> FakeLexicalClassTagger::tagOfWordAt(std::string_view text, std::size_t offset) const {
    const auto word = words::wordAt(text, offset);
    const std::lock_guard lock(mutex_);
    // Logged before the lookup, so words without a tag are recorded too, as is an empty one when
    // no word starts at the offset.
    asked_.emplace_back(word);
    const auto found = table_.find(word);
    if (found == table_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> FakeLexicalClassTagger::asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
}

} // namespace platform::naturallanguage

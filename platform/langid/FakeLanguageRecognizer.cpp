/*
 * Looks each text up in a table set by the test and records the question; one mutex guards table,
 * fallback and record.
 */
#include "platform/langid/FakeLanguageRecognizer.hpp"

namespace platform::langid {

void FakeLanguageRecognizer::answer(std::string text, std::optional<std::string> language) {
    std::lock_guard lock(mutex_);
    table_[std::move(text)] = std::move(language);
}

void FakeLanguageRecognizer::answerOtherwise(std::optional<std::string> language) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(language);
}

std::optional<std::string> FakeLanguageRecognizer::dominantLanguage(std::string_view text) const {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(text);
    auto found = table_.find(text);
    // A text entered with no language answers none; the fallback is only for texts missing from
    // the table.
    return found == table_.end() ? fallback_ : found->second;
}

std::vector<std::string> FakeLanguageRecognizer::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

} // namespace platform::langid

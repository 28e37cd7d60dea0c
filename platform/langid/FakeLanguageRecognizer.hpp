#pragma once

#include "platform/langid/LanguageRecognizer.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace platform::langid {

// Answers from a table of texts; any other text gets the fallback answer (none at first).
// Remembers the texts it was asked about. Safe from any thread.
class FakeLanguageRecognizer final : public LanguageRecognizer {
public:
    void answer(std::string text, std::optional<std::string> language);
    void answerOtherwise(std::optional<std::string> language);

    std::optional<std::string> dominantLanguage(std::string_view text) const override;
    std::vector<std::string> asked() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> table_;
    std::optional<std::string> fallback_;
    mutable std::vector<std::string> asked_;
};

} // namespace platform::langid

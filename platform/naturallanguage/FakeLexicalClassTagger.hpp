#pragma once

#include "platform/naturallanguage/LexicalClassTagger.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::naturallanguage {

// Answers from a table of words (compared exactly as written); any other word has no tag.
// Remembers the words it was asked about, in order. Safe from any thread.
class FakeLexicalClassTagger final : public LexicalClassTagger {
public:
    void tag(std::string word, LexicalClass lexicalClass);

    std::optional<LexicalClass> tagOfWordAt(std::string_view text, std::size_t offset) const override;
    std::vector<std::string> asked() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, LexicalClass, std::less<>> table_;
    mutable std::vector<std::string> asked_;
};

} // namespace platform::naturallanguage

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parlix {

class TextTranslator;

// The translation step of a dictation and of a recovered draft: a recognised text goes to the
// on-device translator when the target is neither none nor English (English comes from the
// recognizer itself), and the outcome is logged. A translation that does not come out leaves
// the text as it was said.
//
// Thread safety: any thread, as the translator allows (it runs on background queues).
class TargetTranslation {
public:
    TargetTranslation(std::shared_ptr<TextTranslator> translator, std::function<void(std::string_view)> log);

    std::string translated(const std::string& text, const std::string& target) const;

private:
    const std::shared_ptr<TextTranslator> translator_;
    const std::function<void(std::string_view)> log_;
};

} // namespace parlix

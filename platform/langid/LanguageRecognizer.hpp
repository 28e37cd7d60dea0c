#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::langid {

// Tells which language a text is written in. Answers a language identifier: a bare language
// code ("en", "he") or a code with a script or region after "-" ("zh-Hant"); none when the
// text gives no answer. Implementations are safe for concurrent calls.
class LanguageRecognizer {
public:
    virtual ~LanguageRecognizer() = default;
    virtual std::optional<std::string> dominantLanguage(std::string_view text) const = 0;
};

} // namespace platform::langid

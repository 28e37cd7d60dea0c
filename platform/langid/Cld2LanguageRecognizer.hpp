#pragma once

#include "platform/langid/LanguageRecognizer.hpp"

namespace platform::langid {

// Language identification with the compact language detector library and its built-in
// tables (nothing is loaded at run time). Short texts get a best-effort answer; a text the
// detector cannot place, or one that is not valid UTF-8, gets none. Old codes are answered
// in their current form ("iw" becomes "he"). Stateless, so safe for concurrent calls.
class Cld2LanguageRecognizer final : public LanguageRecognizer {
public:
    std::optional<std::string> dominantLanguage(std::string_view text) const override;
};

} // namespace platform::langid

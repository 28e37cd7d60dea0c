#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// One recognition language the settings offer: its code (empty for automatic) and its label,
// either an interface string key or a fixed native name.
struct RecognitionLanguage {
    std::string code;
    std::string labelKey;   // looked up with I18n::t when not empty
    std::string nativeName; // the label when there is no key
};

// The recognition languages the settings offer, in the order the sheet lists them; the first
// is automatic. Fixed; safe from any thread.
const std::vector<RecognitionLanguage>& recognitionLanguages();

// The language code an engine may be given: `code` when it is one of the offered languages
// and not empty; none (automatic) for an absent, empty or unknown code.
std::optional<std::string> acceptedRecognitionLanguage(const std::optional<std::string>& code);

} // namespace parlix

#pragma once

#include <optional>
#include <string>

namespace parlix {

// The language code an engine may be given: `code` when it is one of the recognition languages
// the settings offer and not empty; none (automatic) for an absent, empty or unknown code.
// Safe from any thread.
std::optional<std::string> acceptedRecognitionLanguage(const std::optional<std::string>& code);

} // namespace parlix

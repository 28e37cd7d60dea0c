/*
 * Builds model errors, storing the code as its integer value and the text as the localized
 * description.
 */
#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml {

PlatformError makeMLModelError(MLModelErrorCode code, const std::string& description) {
    return PlatformError(MLModelErrorDomain, static_cast<int>(code), {{ErrorKey::localizedDescription, description}});
}

} // namespace platform::coreml

#pragma once

#include "platform/accessibility/FocusedElement.hpp"
#include "platform/accessibility/TextFocus.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::accessibility {

// The desktop's accessibility interface: whether this process may watch and drive other
// applications, the focused element and the application in front. Main thread only.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    virtual bool isProcessTrusted() = 0;
    // Asks the desktop to offer the user the permission isProcessTrusted() tests; returns at once.
    virtual void offerTrust() = 0;
    // Null when nothing has the focus or the focused element cannot be read.
    virtual std::unique_ptr<FocusedElement> focusedElement() = 0;
    // Whether the focus is on something that takes text; unknown unless trusted.
    virtual TextFocus textFocus() = 0;
    // The localized name of the application in front; absent when there is none.
    virtual std::optional<std::string> frontApplicationName() = 0;
};

} // namespace platform::accessibility

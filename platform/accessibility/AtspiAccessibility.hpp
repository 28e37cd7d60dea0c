#pragma once

#include "platform/accessibility/Accessibility.hpp"
#include "platform/accessibility/X11ActiveWindow.hpp"

namespace platform::accessibility {

// The accessibility interface over AT-SPI. The process counts as trusted while the
// accessibility bus answers. The focused element is found in the active window of the
// desktop's applications (this process's own windows are never asked, so a synchronous call
// cannot wait on itself); a password entry reports the secure text field role. Offsets are
// AT-SPI's, in characters. Calls time out after a second instead of hanging on a stuck
// application. Where the focus is comes first from this process's own GTK windows (one of
// them active) and, on an X11 session, from the window manager (no window active, or the
// desktop); then the focus takes text when the focused element is editable and offers AT-SPI's
// text. Main thread only.
class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility();

    bool isProcessTrusted() override;
    // Nothing to offer: the accessibility bus is the session's, with no permission to grant.
    void offerTrust() override {}
    std::unique_ptr<FocusedElement> focusedElement() override;
    TextFocus textFocus() override;
    std::optional<std::string> frontApplicationName() override;

private:
    bool initialised_;
    X11ActiveWindow activeWindow_;
};

} // namespace platform::accessibility

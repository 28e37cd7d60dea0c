#pragma once

#include <string>
#include <vector>

namespace platform::ui {

// What a modal alert shows. Plain value.
struct AlertRequest {
    std::string message;              // the headline
    std::string informativeText;      // the explanation below it
    std::vector<std::string> buttons; // titles, the first one the default
};

// Asks the user a question in a modal alert and waits for the answer. Implementations: the
// GTK dialog (platform_ui_gtk) and FakeModalAlert for tests. Main (UI) thread only.
class ModalAlert {
public:
    // Answers, as the desktop's alerts number them: the first button, the second, ...
    static constexpr int firstButton = 1000;

    virtual ~ModalAlert() = default;
    // firstButton + the index of the button pressed; another value when the alert was
    // dismissed without one. Throws platform::PlatformError when no alert can be shown.
    virtual int run(const AlertRequest& request) = 0;
};

} // namespace platform::ui

#pragma once

namespace platform::ui {

// The answer to a request to end the application.
enum class TerminateReply { cancel = 0, now = 1, later = 2 };

// What the application asks of its one delegate; called on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // The event loop runs; set up everything the user sees.
    virtual void applicationDidFinishLaunching() = 0;
    // The application was asked to end (a menu, the session ending, a signal).
    virtual TerminateReply applicationShouldTerminate() = 0;
};

} // namespace platform::ui

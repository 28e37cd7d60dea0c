#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

// A small floating panel that shows the progress of a long job: an explanation, a progress
// bar, a status line, a stop button and a resume button. Closing it asks first, and a closed
// panel is only hidden, so it can be shown again. Implementations: the GTK window
// (platform_ui_gtk) and FakeProgressPanel for tests. Main (UI) thread only.
class ProgressPanel {
public:
    // A rectangle in points, with the origin at the bottom left of the panel's content.
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    struct Label {
        std::string text;
        Frame frame;
        double fontSize = 0; // points, where normal text is 13 pt; 0 keeps the desktop's size
        friend bool operator==(const Label&, const Label&) = default;
    };
    struct Button {
        std::string title;
        Frame frame;
        bool hidden = false;
        friend bool operator==(const Button&, const Button&) = default;
    };
    // What the panel holds when it is made.
    struct Content {
        std::string title;
        double width = 0, height = 0; // the content's size in points
        Label explanation;
        Label status;
        Frame bar;
        double barMinimum = 0, barMaximum = 100;
        Button stop;
        Button resume;
        friend bool operator==(const Content&, const Content&) = default;
    };
    // What the panel calls back, on the main thread.
    struct Actions {
        std::function<void()> stop;
        std::function<void()> resume;
        std::function<bool()> shouldClose; // true lets the panel close (hide)
    };
    using Factory = std::function<std::unique_ptr<ProgressPanel>(const Content&, Actions)>;

    virtual ~ProgressPanel() = default;

    virtual void setStatus(const std::string& text) = 0;
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void setValue(double value) = 0;
    virtual void setAnimating(bool animating) = 0;
    virtual void setResumeHidden(bool hidden) = 0;
    // Shows the panel (centred on the screen the first time) and brings it to the front.
    virtual void present() = 0;
    virtual void hide() = 0;
};

} // namespace platform::ui

#pragma once

namespace platform::accessibility {

// What the desktop can tell about where typed or pasted text would go.
enum class TextFocus {
    editable,  // the focused element takes text
    elsewhere, // the application in front shows its focus, and it is not on text that takes input
    ownWindow, // a window of this process has the keyboard focus
    noWindow,  // no window has it: the desktop, or the window manager's own window
    unknown,   // a window that shows nothing of its focus, or nothing tells: a paste may land or not
};

} // namespace platform::accessibility

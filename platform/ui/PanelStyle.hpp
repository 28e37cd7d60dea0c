#pragma once

namespace platform::ui {

// How a floating panel looks and behaves; the defaults give a borderless, transparent tool
// panel that floats above ordinary windows on every workspace and never takes the focus.
struct PanelStyle {
    bool opaque = false;       // false: the content's transparent pixels show what lies below
    bool shadow = false;       // the window manager draws a shadow around it
    bool floating = true;      // kept above ordinary windows
    bool allWorkspaces = true; // shown on every workspace, also beside full-screen windows
    bool takesFocus = false;   // a click never makes it the active window
};

} // namespace platform::ui

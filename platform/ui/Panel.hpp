#pragma once

#include "platform/ui/Rect.hpp"

namespace platform::ui {

class WebView;

// A borderless floating window whose whole content is one view. Its frame is in screen
// coordinates (y up). Main thread only.
class Panel {
public:
    virtual ~Panel() = default;
    // The view fills the panel from now on; the panel does not own it.
    virtual void setContent(WebView& view) = 0;
    virtual void setFrame(const Rect& frame) = 0;
    virtual Rect frame() const = 0;
    // True: pointer events pass through to whatever lies below (click-through).
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual bool ignoresMouseEvents() const = 0;
    // Shows the panel in front, whichever application is active.
    virtual void orderFrontRegardless() = 0;
    // True: the panel takes the keyboard (it becomes the focused window), for controls that
    // answer keys; false: it takes it no more, whatever its style (the keyboard moves on at the
    // user's next click elsewhere).
    virtual void setTakesKeyboard(bool takes) = 0;
    virtual bool takesKeyboard() const = 0;
};

} // namespace platform::ui

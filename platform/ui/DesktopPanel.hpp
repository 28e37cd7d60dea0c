#pragma once

#include "platform/ui/Panel.hpp"
#include "platform/ui/PanelStyle.hpp"

#include <functional>
#include <memory>

namespace platform::ui {

// A floating panel on a GTK desktop: an undecorated top-level window that asks the window
// manager to keep it above other windows on every workspace, out of the task bar and without
// the focus; on a Wayland compositor that offers the layer-shell protocol, an overlay surface
// instead, anchored to the nearest corner of its monitor, that no window layout tiles and that
// takes the keyboard only when asked (at the next click into it). Transparent where its content
// paints nothing (on a compositing desktop). Ignoring mouse events empties the window's input
// shape, so clicks fall through to what lies below.
// A right click on it calls `onContextMenu` with the GdkEvent. Its frame is in screen
// coordinates (y up) and converted with the current display layout. Main (GTK) thread only.
class DesktopPanel final : public Panel {
public:
    DesktopPanel(const Rect& contentRect, const PanelStyle& style, std::function<void(void* event)> onContextMenu);
    ~DesktopPanel() override;
    DesktopPanel(const DesktopPanel&) = delete;
    DesktopPanel& operator=(const DesktopPanel&) = delete;

    void setContent(WebView& view) override;
    void setFrame(const Rect& frame) override;
    Rect frame() const override { return frame_; }
    void setIgnoresMouseEvents(bool ignores) override;
    bool ignoresMouseEvents() const override { return ignoresMouseEvents_; }
    void orderFrontRegardless() override;
    void setTakesKeyboard(bool takes) override;
    bool takesKeyboard() const override { return takesKeyboard_; }

    struct Native;

private:
    std::unique_ptr<Native> native_;
    Rect frame_;
    bool ignoresMouseEvents_ = false;
    bool takesKeyboard_ = false;
};

} // namespace platform::ui

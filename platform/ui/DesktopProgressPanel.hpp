#pragma once

#include "platform/ui/ProgressPanel.hpp"

namespace platform::ui {

// The progress panel as a GTK 3 utility window that stays above others, laid out at the
// content's frames. Closing it asks Actions::shouldClose and then only hides it. Main (GTK)
// thread only.
class DesktopProgressPanel : public ProgressPanel {
public:
    // Throws platform::PlatformError when there is no display.
    DesktopProgressPanel(const Content& content, Actions actions);
    ~DesktopProgressPanel() override;
    DesktopProgressPanel(const DesktopProgressPanel&) = delete;
    DesktopProgressPanel& operator=(const DesktopProgressPanel&) = delete;

    static Factory factory();

    void setStatus(const std::string& text) override;
    void setIndeterminate(bool indeterminate) override;
    void setValue(double value) override;
    void setAnimating(bool animating) override;
    void setResumeHidden(bool hidden) override;
    void present() override;
    void hide() override;

private:
    struct Widgets;
    std::unique_ptr<Widgets> widgets_;
};

} // namespace platform::ui

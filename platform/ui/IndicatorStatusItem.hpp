#pragma once

#include "platform/ui/StatusItem.hpp"

#include <memory>

namespace platform::ui {

// A status item in the desktop's tray through AppIndicator (StatusNotifierItem; where no host
// runs, the older XEmbed tray on X11, and nothing on other displays until a host appears). The
// indicator is made when the item gets its autosave name, which becomes the indicator's id;
// what was set before is applied then.
// The title shows as the indicator's label where the desktop shows labels. The tray needs an
// icon: without an image the item shows the theme's microphone icon. Main (GTK) thread only.
class IndicatorStatusItem final : public StatusItem {
public:
    IndicatorStatusItem();
    ~IndicatorStatusItem() override;
    IndicatorStatusItem(const IndicatorStatusItem&) = delete;
    IndicatorStatusItem& operator=(const IndicatorStatusItem&) = delete;

    void setAutosaveName(const std::string& name) override;
    void setVisible(bool visible) override;
    bool isVisible() const override;
    void setMenu(const Menu& menu) override;
    void setImage(const std::optional<std::filesystem::path>& image) override;
    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override;

    struct Native;

private:
    void apply();
    void applyIcon();
    void applyLabel();
    void applyMenu();
    void applyStatus();

    std::unique_ptr<Native> native_;
    bool visible_ = false;
    std::optional<std::filesystem::path> image_;
    std::string title_;
};

// Makes AppIndicator status items.
class IndicatorStatusBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> makeStatusItem() override { return std::make_unique<IndicatorStatusItem>(); }
};

} // namespace platform::ui

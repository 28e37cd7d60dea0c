#pragma once

#include "platform/ui/FakeJournal.hpp"
#include "platform/ui/StatusItem.hpp"

#include <memory>

namespace platform::ui {

// A status item that only remembers what it was given, with every call in the journal except
// the title reads. hideBySystem() plays the desktop hiding it. Not thread-safe.
class FakeStatusItem final : public StatusItem {
public:
    explicit FakeStatusItem(std::shared_ptr<FakeJournal> journal) : journal_(std::move(journal)) {}

    void setAutosaveName(const std::string& name) override;
    void setVisible(bool visible) override;
    bool isVisible() const override { return visible_; }
    void setMenu(const Menu& menu) override;
    void setImage(const std::optional<std::filesystem::path>& image) override;
    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override;

    void hideBySystem() { visible_ = false; }
    const std::string& autosaveName() const { return autosaveName_; }
    const Menu& menu() const { return menu_; }
    const std::optional<std::filesystem::path>& image() const { return image_; }
    int titleChanges() const { return titleChanges_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    std::string autosaveName_;
    bool visible_ = false;
    Menu menu_;
    std::optional<std::filesystem::path> image_;
    std::string title_;
    int titleChanges_ = 0;
};

// Makes fake status items and keeps a pointer to the last one (valid while its owner keeps it).
class FakeStatusBar final : public StatusBar {
public:
    explicit FakeStatusBar(std::shared_ptr<FakeJournal> journal) : journal_(std::move(journal)) {}

    std::unique_ptr<StatusItem> makeStatusItem() override;
    FakeStatusItem* lastItem() const { return last_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    FakeStatusItem* last_ = nullptr;
};

} // namespace platform::ui

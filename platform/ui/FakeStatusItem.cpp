/*
 * Keeps the last value set for each property of a status item and journals each call, while the
 * status bar makes such items on its own journal. Bar and item lines therefore share one sequence.
 */
#include "platform/ui/FakeStatusItem.hpp"

namespace platform::ui {

void FakeStatusItem::setAutosaveName(const std::string& name) {
    autosaveName_ = name;
    journal_->add("statusItem.setAutosaveName(" + name + ")");
}

void FakeStatusItem::setVisible(bool visible) {
    visible_ = visible;
    journal_->add(std::string("statusItem.setVisible(") + (visible ? "true" : "false") + ")");
}

void FakeStatusItem::setMenu(const Menu& menu) {
    menu_ = menu;
    journal_->add("statusItem.setMenu");
}

void FakeStatusItem::setImage(const std::optional<std::filesystem::path>& image) {
    image_ = image;
    // Without an image the line reads "statusItem.setImage()".
    journal_->add("statusItem.setImage(" + (image ? image->string() : std::string()) + ")");
}

void FakeStatusItem::setTitle(const std::string& title) {
    title_ = title;
    // Counts each call, even when the title stays the same.
    ++titleChanges_;
    journal_->add("statusItem.setTitle(" + title + ")");
}

std::unique_ptr<StatusItem> FakeStatusBar::makeStatusItem() {
    auto item = std::make_unique<FakeStatusItem>(journal_);
    // The caller owns the item, so this pointer is good only as long as the caller keeps it.
    last_ = item.get();
    journal_->add("statusBar.makeStatusItem");
    return item;
}

} // namespace platform::ui

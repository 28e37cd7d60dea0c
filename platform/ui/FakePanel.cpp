/*
 * Stores each change and then journals it, with the arguments where they are simple to print. The
 * journal is shared with whoever passed it in, so its lines can mix with those of other fakes.
 */
#include "platform/ui/FakePanel.hpp"

#include "platform/ui/FakeFormat.hpp"

namespace platform::ui {

// The initial frame is neither journaled nor counted as a frame change.
FakePanel::FakePanel(std::shared_ptr<FakeJournal> journal, const Rect& contentRect, const PanelStyle& style)
    : journal_(std::move(journal)), frame_(contentRect), style_(style) {}

void FakePanel::setContent(WebView& view) {
    content_ = &view;
    journal_->add("panel.setContent");
}

void FakePanel::setFrame(const Rect& frame) {
    frame_ = frame;
    // Counts calls, not differences: setting the same frame twice adds 2.
    ++frameChanges_;
    journal_->add("panel.setFrame" + describe(frame));
}

void FakePanel::setIgnoresMouseEvents(bool ignores) {
    ignoresMouseEvents_ = ignores;
    ++mouseChanges_;
    journal_->add(std::string("panel.setIgnoresMouseEvents(") + (ignores ? "true" : "false") + ")");
}

void FakePanel::setTakesKeyboard(bool takes) {
    takesKeyboard_ = takes;
    journal_->add(std::string("panel.setTakesKeyboard(") + (takes ? "true" : "false") + ")");
}

void FakePanel::orderFrontRegardless() {
    front_ = true;
    journal_->add("panel.orderFrontRegardless");
}

} // namespace platform::ui

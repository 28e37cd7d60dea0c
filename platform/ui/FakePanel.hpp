/*
 * Keeps a panel's state in plain fields that tests read back through getters. Setters come from
 * the Panel interface, while the extra getters expose what that interface does not. The current
 * state and the change counters are separate, so a test can tell a value that was set again from
 * one never touched.
 */
#pragma once

#include "platform/ui/FakeJournal.hpp"
#include "platform/ui/Panel.hpp"
#include "platform/ui/PanelStyle.hpp"

#include <memory>

namespace platform::ui {

// A panel that only remembers: its frame, style, content, click-through and keyboard state, with every
// call written to the journal. Not thread-safe.
class FakePanel final : public Panel {
public:
    FakePanel(std::shared_ptr<FakeJournal> journal, const Rect& contentRect, const PanelStyle& style);

    void setContent(WebView& view) override;
    void setFrame(const Rect& frame) override;
    Rect frame() const override { return frame_; }
    void setIgnoresMouseEvents(bool ignores) override;
    bool ignoresMouseEvents() const override { return ignoresMouseEvents_; }
    void orderFrontRegardless() override;
    void setTakesKeyboard(bool takes) override;
    bool takesKeyboard() const override { return takesKeyboard_; }

    const PanelStyle& style() const { return style_; }
    WebView* content() const { return content_; }
    // Stays true once the panel has been ordered front; nothing here resets it.
    bool isFront() const { return front_; }
    int frameChanges() const { return frameChanges_; }
    int mouseChanges() const { return mouseChanges_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    Rect frame_;
    PanelStyle style_;
    // Not owned: the web view must outlive any use of content(), and it is null until setContent()
    // is called.
    WebView* content_ = nullptr;
    bool ignoresMouseEvents_ = false;
    bool front_ = false;
    bool takesKeyboard_ = false;
    int frameChanges_ = 0;
    int mouseChanges_ = 0;
};

} // namespace platform::ui

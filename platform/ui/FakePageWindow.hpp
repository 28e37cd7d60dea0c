#pragma once

#include "platform/ui/PageWindow.hpp"

#include <map>
#include <string>
#include <vector>

namespace platform::ui {

// A page window without a display: it keeps every page it was given and counts how often it
// was brought to the front, and lets the test play the page by posting messages. Not
// thread-safe.
class FakePageWindow final : public PageWindow {
public:
    explicit FakePageWindow(PageWindowStyle style) : style_(std::move(style)) {}

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void loadHTMLString(const std::string& html) override { pages_.push_back(html); }
    void present() override { ++presented_; }

    // The page posts `body` (JSON text) to the handler `name`; false when no such handler.
    bool post(const std::string& name, const std::string& body, bool isMainFrame = true);

    const PageWindowStyle& style() const { return style_; }
    const std::vector<std::string>& pages() const { return pages_; }
    int presented() const { return presented_; }
    int registrations() const { return registrations_; }

private:
    PageWindowStyle style_;
    std::map<std::string, MessageHandler> handlers_;
    std::vector<std::string> pages_;
    int presented_ = 0;
    int registrations_ = 0;
};

// Makes fake page windows and keeps the ones it made (owned by their callers).
class FakePageWindowFactory final : public PageWindowFactory {
public:
    std::unique_ptr<PageWindow> makePageWindow(const PageWindowStyle& style) override;
    const std::vector<FakePageWindow*>& made() const { return made_; }

private:
    std::vector<FakePageWindow*> made_;
};

} // namespace platform::ui

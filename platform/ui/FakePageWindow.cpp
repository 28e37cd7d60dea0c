/*
 * Lets a test act as the page: handlers are kept by name, and a posted message runs the matching
 * one before post() returns.
 */
#include "platform/ui/FakePageWindow.hpp"

#include "platform/core/Json.hpp"

namespace platform::ui {

void FakePageWindow::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    handlers_[name] = std::move(handler);
    // Counts replacements too: registering one name twice gives 2 registrations but one handler.
    ++registrations_;
}

bool FakePageWindow::post(const std::string& name, const std::string& body, bool isMainFrame) {
    auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return false;
    auto run = handler->second; // the handler may replace itself
    run(ScriptMessage{name, isMainFrame, std::make_shared<const Json>(Json::parse(body))});
    return true;
}

std::unique_ptr<PageWindow> FakePageWindowFactory::makePageWindow(const PageWindowStyle& style) {
    auto window = std::make_unique<FakePageWindow>(style);
    // Kept without ownership, so an entry is valid only while the caller keeps that window.
    made_.push_back(window.get());
    return window;
}

} // namespace platform::ui

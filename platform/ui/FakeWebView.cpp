/*
 * Plays a web view in memory: code that drives it registers handlers and runs scripts, and the
 * caller then acts as the page. A script that wants a result leaves its text in queries_ and its
 * callback in waiting_, where answer() takes callbacks first in, first out. Callbacks run directly
 * inside post(), finishLoading() and answer(), before these return.
 */
#include "platform/ui/FakeWebView.hpp"

#include "platform/core/Json.hpp"

namespace platform::ui {

void FakeWebView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    handlers_[name] = std::move(handler);
    journal_->add("webView.addScriptMessageHandler(" + name + ")");
}

void FakeWebView::removeScriptMessageHandler(const std::string& name) {
    handlers_.erase(name);
    journal_->add("webView.removeScriptMessageHandler(" + name + ")");
}

void FakeWebView::loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess) {
    loaded_ = file;
    readAccess_ = readAccess;
    journal_->add("webView.loadFileURL(" + file.string() + ")");
}

void FakeWebView::evaluateJavaScript(const std::string& script) { scripts_.push_back(script); }

void FakeWebView::evaluateJavaScript(const std::string& script, Completion completion) {
    queries_.push_back(script);
    waiting_.push_back(std::move(completion));
}

bool FakeWebView::post(const std::string& name, const std::string& body, bool isMainFrame) {
    auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return false;
    // Parsed only once a handler is found, so the body for an unknown name is not looked at.
    ScriptMessage message{name, isMainFrame, std::make_shared<const Json>(Json::parse(body))};
    // A copy: the handler may remove itself.
    auto run = handler->second;
    run(message);
    return true;
}

void FakeWebView::finishLoading() {
    journal_->add("webView.finishLoading");
    if (loadFinished_) loadFinished_();
}

bool FakeWebView::answer(const ScriptResult& result) {
    if (waiting_.empty()) return false;
    auto completion = std::move(waiting_.front());
    // Off the queue before it runs: if A and B wait and A asks for C, the queue is then B, C.
    waiting_.pop_front();
    if (completion) completion(result);
    return true;
}

std::unique_ptr<WebView> FakeWebViewFactory::makeWebView(const Rect& frame) {
    auto view = std::make_unique<FakeWebView>(journal_, frame);
    last_ = view.get();
    journal_->add("webViews.makeWebView");
    return view;
}

} // namespace platform::ui

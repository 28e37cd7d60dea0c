#pragma once

#include "platform/ui/FakeJournal.hpp"
#include "platform/ui/WebView.hpp"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

// A web view without a page: it records every script it is asked to run, in order, and lets
// the test play the page (post a message, finish a load, answer a script that wants a result).
// Loads and handler changes go to the journal; scripts run without a result are kept in
// scripts(), those that want one in queries(). Not thread-safe.
class FakeWebView final : public WebView {
public:
    FakeWebView(std::shared_ptr<FakeJournal> journal, const Rect& frame)
        : journal_(std::move(journal)), frame_(frame) {}

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void setLoadFinishedHandler(std::function<void()> handler) override { loadFinished_ = std::move(handler); }
    void setDrawsBackground(bool draws) override { drawsBackground_ = draws; }
    void setFrame(const Rect& frame) override { frame_ = frame; }
    void loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess) override;
    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScript(const std::string& script, Completion completion) override;
    void* nativeView() override { return nullptr; }

    // The page posts `body` (JSON text) to the handler `name`; false when no such handler.
    bool post(const std::string& name, const std::string& body, bool isMainFrame = true);
    // The page has finished loading.
    void finishLoading();
    // Answers the oldest script that waits for a result; false when none waits.
    bool answer(const ScriptResult& result);

    const std::vector<std::string>& scripts() const { return scripts_; }
    const std::vector<std::string>& queries() const { return queries_; }
    // Scripts that still wait for their result.
    std::size_t waiting() const { return waiting_.size(); }
    bool hasHandler(const std::string& name) const { return handlers_.contains(name); }
    bool drawsBackground() const { return drawsBackground_; }
    const Rect& frame() const { return frame_; }
    const std::filesystem::path& loadedFile() const { return loaded_; }
    const std::filesystem::path& readAccess() const { return readAccess_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    Rect frame_;
    std::map<std::string, MessageHandler> handlers_;
    std::function<void()> loadFinished_;
    bool drawsBackground_ = true;
    std::filesystem::path loaded_;
    std::filesystem::path readAccess_;
    std::vector<std::string> scripts_;
    std::vector<std::string> queries_;
    std::deque<Completion> waiting_;
};

// Makes fake web views and keeps a pointer to the last one (valid while its owner keeps it).
class FakeWebViewFactory final : public WebViewFactory {
public:
    explicit FakeWebViewFactory(std::shared_ptr<FakeJournal> journal) : journal_(std::move(journal)) {}

    std::unique_ptr<WebView> makeWebView(const Rect& frame) override;
    FakeWebView* lastView() const { return last_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    FakeWebView* last_ = nullptr;
};

} // namespace platform::ui

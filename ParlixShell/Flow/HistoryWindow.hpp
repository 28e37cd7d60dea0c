#pragma once

#include "platform/launch/UrlOpener.hpp"
#include "platform/ui/PageWindow.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

class History;
class I18n;
class Inserter;

// The history window: an ordinary window with the history page, rebuilt from the page
// template and the current records on every show and after "clear". The page talks back
// through the "bridge" handler to copy a text, delete a record, clear the history, open the
// maker's web page or remember the chosen tab. The window is made on the first show and kept
// for the life of the application; closing it only hides it, and the tab survives within one
// run. The archive lock is tested by the callers before they show the window.
//
// Main thread only: show() is called there and the page's messages arrive there.
class HistoryWindow {
public:
    struct Dependencies {
        History& history;
        const I18n& i18n;
        platform::ui::PageWindowFactory& windows;
        platform::launch::UrlOpener& opener;
        Inserter& inserter;
        std::filesystem::path pageFile;                 // the page template, history.html
        std::string title;                              // the window's title: the application's shown name
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    // The maker's web page that "site" opens.
    static constexpr const char* siteURL = "https://tovrek.pro/parlix";

    explicit HistoryWindow(Dependencies dependencies);
    ~HistoryWindow();
    HistoryWindow(const HistoryWindow&) = delete;
    HistoryWindow& operator=(const HistoryWindow&) = delete;

    // Makes the window on first use, stores `tab` when given, reloads the page and brings the
    // window to the front.
    void show(const std::optional<std::string>& tab = std::nullopt);
    // Rebuilds the page; leaves the page as it is when the template is missing or not UTF-8.
    void reload();
    // One message of the page's "bridge" handler.
    void userContentController(const platform::ui::ScriptMessage& message);

    const std::string& tab() const { return tab_; }
    bool hasWindow() const { return window_ != nullptr; }

private:
    void deleteRecord(const std::string& id);
    void say(std::string_view line) const { log_(line); }

    Dependencies deps_;
    std::function<void(std::string_view)> log_;
    std::unique_ptr<platform::ui::PageWindow> window_;
    std::string tab_ = "history";
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace parlix

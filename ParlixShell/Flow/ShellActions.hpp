#pragma once

#include "platform/accessibility/Accessibility.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace parlix {

class ArchiveGate;
class History;
class I18n;
class Island;
class Settings;

// The island's small actions on the archive and the translation target: choosing a target
// (fetching the translation kit first when it is missing), inserting the newest history record
// again, delivering a text taken from the archive, and making sure the archive is still open
// before a row of an open history sheet is acted on, reopening the history sheet after a
// renewed unlock. Each request for a target has a number; a kit download that ends after a
// newer request, or after translation was switched off, applies nothing.
//
// Main thread only; the completions of the kit download and of the unlock arrive there and
// hold the object weakly.
class ShellActions {
public:
    struct Dependencies {
        Island& island;
        Settings& settings;
        const I18n& i18n;
        const History& history;
        ArchiveGate& gate;
        platform::accessibility::Accessibility& accessibility;
        // Downloads the translation kit and calls back once it is installed (never after a stop).
        std::function<void(std::function<void()> installed)> ensureKit;
        std::function<bool()> kitPresent;               // the translation kit is installed; none: it is not
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    explicit ShellActions(Dependencies dependencies);
    ~ShellActions();
    ShellActions(const ShellActions&) = delete;
    ShellActions& operator=(const ShellActions&) = delete;

    void setTranslateTarget(const std::string& code);
    void insertLastRecord();
    void deliver(const std::string& text, bool insert);
    bool stillOpen(const std::string& owner);
    void handleArchiveUnlock(const std::string& owner);

    // The number of the latest translation-target request; raising it voids waiting requests.
    std::uint64_t translationRequestID() const { return translationRequestID_; }
    void voidTranslationRequests() { ++translationRequestID_; }

private:
    // The clipboard took nothing: the island says so, and the log gets `line`.
    void clipboardRefused(const std::string& line);
    void say(const std::string& line) const { log_(line); }

    Dependencies deps_;
    std::function<void(std::string_view)> log_;
    std::uint64_t translationRequestID_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace parlix

#pragma once

#include "platform/core/JsonFwd.hpp"

#include <functional>
#include <string>

namespace parlix {

// The operations of the application's other components that the shell calls at fixed moments:
// the translation self-test, the settings lists and actions, the history window. App sets them when it builds
// the island (the hooks of its actions reach the actions made right after it); a hook that is
// not set does nothing (and a list gives no rows). All are called on the main thread.
struct IslandHooks {
    // The translation self-test; called on the background queue and expected to end the process.
    std::function<void()> translateSelfTest = {};
    // The settings sheet's rows, the language sheet's rows (JSON arrays of row objects) and the
    // language badge.
    std::function<platform::Json()> settingsTree = {};
    std::function<platform::Json()> languageTree = {};
    std::function<std::string()> badge = {};
    // The settings actions: a row's key and value (null when the page sent none).
    std::function<void(const std::string& key, const platform::Json* value)> applySetting = {};
    std::function<void()> insertLastRecord = {};
    std::function<void()> cycleLanguage = {};
    std::function<void()> handleUilang = {};
    // Shows the history window on its default tab (the archive is open by then).
    std::function<void()> showHistoryWindow = {};
};

} // namespace parlix

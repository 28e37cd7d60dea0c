#pragma once

#include <filesystem>
#include <string>

namespace parlix {

// The application's process-wide names, set once by start-up before anything reads them, and
// the support folder they place. Reads before start-up sets them see the built-in default.
// Safe from any thread.

// The application's name: labels the support folder and the master key's item.
std::string appName();
void setAppName(std::string name);

// The name shown to the user (window titles, menus); appName() until set.
std::string shownName();
void setShownName(std::string name);

// The name used when start-up finds none of its own.
inline constexpr const char* defaultAppName = "Parlix";

// The application's identifier: its name on the session bus, where a second start of the
// program (`parlix --toggle`) finds the running instance. It shares the prefix of the
// application's other labels (its queues, its key store item).
inline constexpr const char* appIdentifier = "pro.tovrek.parlix";

// The per-user data folder + appName(): settings, the log, the legacy history and the standard
// recording folders live here. Not created.
std::filesystem::path supportFolder();

} // namespace parlix

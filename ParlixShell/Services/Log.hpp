#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace parlix {

// The application's one log function: appends "[<UTC time>] <text>\n" to the log file and
// writes the same bytes to standard error. Never fails towards the caller; a line that cannot
// reach the file still reaches standard error. Safe from any thread: lines of concurrent
// calls stay whole and none is lost.
void say(std::string_view text);

// The log file's path, set once at start-up before anything is logged. Until then lines go to
// standard error only.
void setLogPath(std::filesystem::path path);
std::filesystem::path logPath();

// Outside text (names from a page, a device or a player, error texts) made safe to embed in a
// log line: control characters become visible escapes, so such text cannot forge lines.
std::string loggable(std::string_view outside);

// "YYYY-MM-DDTHH:MM:SSZ" for the current time.
std::string internetDateTimeNow();

} // namespace parlix

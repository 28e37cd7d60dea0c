/*
 * Formats log entries as single time-stamped lines and writes them to standard error under a lock.
 * LogConsole::write builds the text with consoleLine, hands it to writeToStandardError, and
 * reports a returned error text on standard output. Platform write errors therefore become values
 * here and do not reach the logging caller.
 */
#include "Norvox/Foundation/Logging/LogConsole.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/core/StandardStreams.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace norvox {
namespace {

// "HH:mm:ss.SSS" in local time.
std::string timeText() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // Keeps the part below one second: 12345 ms since the epoch gives 345.
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

} // namespace

std::string consoleLine(AppLogger::Level level, const std::string& category, const std::string& message) {
    std::string line;
    line.reserve(40 + category.size() + message.size());
    line += "[";
    line += timeText();
    line += "] [";
    line += AppLogger::consoleWord(level);
    line += "] [Norvox.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::optional<std::string> writeToStandardError(const std::string& line) {
    try {
        platform::files::writeToStandardError(line);
    } catch (const platform::PlatformError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void LogConsole::write(AppLogger::Level level, const std::string& category, const std::string& message) {
    // Taken before the line is built, so time stamps are read in the order the lines are written.
    std::lock_guard lock(mutex_);
    if (auto failure = writeToStandardError(consoleLine(level, category, message))) {
        std::printf("Fatal: Failed to write to standard error. Underlying error: %s\n", failure->c_str());
    }
}

} // namespace norvox

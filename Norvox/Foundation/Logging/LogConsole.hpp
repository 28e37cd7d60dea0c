#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace norvox {

// Writes the logger's console line to standard error; its writes are serialised.
class LogConsole {
public:
    void write(AppLogger::Level level, const std::string& category, const std::string& message);

private:
    std::mutex mutex_;
};

// The console line "[HH:mm:ss.SSS] [WORD] [Norvox.<category>] message\n" for the local time now.
std::string consoleLine(AppLogger::Level level, const std::string& category, const std::string& message);

// Writes `line` to standard error in one write call; returns the error text when it fails.
std::optional<std::string> writeToStandardError(const std::string& line);

} // namespace norvox

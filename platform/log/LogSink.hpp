#pragma once

#include <memory>
#include <string>

namespace platform::log {

// Entry types of the system log, from least to most severe.
enum class LogType { debug, info, defaultType, error, fault };

const char* name(LogType type);

// Where system-log entries go. Implementations are safe to call from any thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Asked before an entry is built, so disabled types cost nothing.
    virtual bool isEnabled(LogType type) const = 0;
    virtual void emit(const std::string& subsystem, const std::string& category, LogType type,
                      const std::string& message) = 0;
};

// The process's system log: syslog unless something else was installed.
std::shared_ptr<LogSink> systemLog();
void installSystemLog(std::shared_ptr<LogSink> sink);

} // namespace platform::log

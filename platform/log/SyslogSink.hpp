#pragma once

#include "platform/log/LogSink.hpp"

namespace platform::log {

// Writes entries to syslog(3) as "[subsystem:category] message" with a priority per type
// (debug, info, notice, err, crit). Debug entries are dropped unless asked for, as the
// system log does not keep them by default either.
class SyslogSink final : public LogSink {
public:
    explicit SyslogSink(bool includeDebug = false) : includeDebug_(includeDebug) {}

    bool isEnabled(LogType type) const override { return includeDebug_ || type != LogType::debug; }
    void emit(const std::string& subsystem, const std::string& category, LogType type,
              const std::string& message) override;

private:
    bool includeDebug_;
};

} // namespace platform::log

/*
 * Maps entry types to syslog priorities and writes each entry under the user facility.
 */
#include "platform/log/SyslogSink.hpp"

#include <syslog.h>

namespace platform::log {
namespace {

int priority(LogType type) {
    switch (type) {
    case LogType::debug: return LOG_DEBUG;
    case LogType::info: return LOG_INFO;
    case LogType::defaultType: return LOG_NOTICE;
    case LogType::error: return LOG_ERR;
    case LogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

} // namespace

// Does not consult isEnabled(); filtering is up to the caller. The texts are arguments to a fixed
// format, so percent signs in them print unchanged.
void SyslogSink::emit(const std::string& subsystem, const std::string& category, LogType type,
                      const std::string& message) {
    ::syslog(LOG_USER | priority(type), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
}

} // namespace platform::log

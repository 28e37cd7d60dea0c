/*
 * Holds the process-wide log sink in an atomic shared pointer, created as a SyslogSink on first
 * use.
 */
#include "platform/log/LogSink.hpp"

#include "platform/log/SyslogSink.hpp"

#include <atomic>

namespace platform::log {
namespace {

std::atomic<std::shared_ptr<LogSink>>& installedSink() {
    static std::atomic<std::shared_ptr<LogSink>> sink{std::make_shared<SyslogSink>()};
    return sink;
}

} // namespace

const char* name(LogType type) {
    switch (type) {
    case LogType::debug: return "debug";
    case LogType::info: return "info";
    case LogType::defaultType: return "default";
    case LogType::error: return "error";
    case LogType::fault: return "fault";
    }
    return "default";
}

// The caller gets shared ownership, so a sink replaced meanwhile lives on until its last user lets
// go.
std::shared_ptr<LogSink> systemLog() { return installedSink().load(); }

void installSystemLog(std::shared_ptr<LogSink> sink) { installedSink().store(std::move(sink)); }

} // namespace platform::log

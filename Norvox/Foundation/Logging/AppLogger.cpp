/*
 * Filters messages by a process-wide minimum level, sends the rest to the system log and, if
 * mirroring is on, copies the more severe ones to standard error. Loggers hold just their
 * subsystem and category; level, mirroring and default subsystem live in one mutex-guarded object,
 * so a changed level or mirror setting reaches existing loggers at their next message.
 */
#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include "Norvox/Foundation/Logging/LogConsole.hpp"
#include "platform/log/LogSink.hpp"

#include <cstdio>
#include <mutex>

namespace norvox {
namespace {

struct SharedConfiguration {
    std::mutex lock;
    AppLogger::Configuration configuration;
    std::string defaultSubsystem = "com.norvale";
};

// A function-local static is built on first use, and thread-safely, so logging also works from the
// initializers of other globals.
SharedConfiguration& shared() {
    static SharedConfiguration instance;
    return instance;
}

// The system log type has no separate warning here: warning and error both map to error, so that
// log alone does not tell them apart.
platform::log::LogType unifiedLogType(AppLogger::Level level) {
    using platform::log::LogType;
    switch (level) {
    case AppLogger::Level::debug: return LogType::debug;
    case AppLogger::Level::info: return LogType::info;
    case AppLogger::Level::notice: return LogType::defaultType;
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LogType::error;
    case AppLogger::Level::fault: return LogType::fault;
    }
    return LogType::defaultType;
}

} // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // The bounds must follow the enumerators of Level, since the cast itself checks nothing.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::consoleWord(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// The default subsystem is copied at construction, so a later setDefaultSubsystem does not affect
// this logger.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

void AppLogger::debug(const std::string& message) const { log(Level::debug, message); }
void AppLogger::info(const std::string& message) const { log(Level::info, message); }
void AppLogger::notice(const std::string& message) const { log(Level::notice, message); }
void AppLogger::warning(const std::string& message) const { log(Level::warning, message); }
void AppLogger::error(const std::string& message) const { log(Level::error, message); }
void AppLogger::fault(const std::string& message) const { log(Level::fault, message); }

void AppLogger::log(Level level, const std::string& message) const {
    // The settings are copied and the lock released before any output, so slow output does not
    // hold up other threads and one message sees one consistent configuration.
    Configuration configuration;
    {
        auto& state = shared();
        std::lock_guard lock(state.lock);
        configuration = state.configuration;
    }
    if (level < configuration.minimumLevel) return;

    auto type = unifiedLogType(level);
    if (auto sink = platform::log::systemLog(); sink && sink->isEnabled(type)) {
        sink->emit(subsystem_, category_, type, message);
    }
    // Strictly above notice: a notice can reach the system log but is not mirrored, however low
    // the minimum level is.
    if (configuration.mirrorsToConsole && Level::notice < level) {
        if (auto failure = writeToStandardError(consoleLine(level, category_, message))) {
            // Reported on standard output because standard error has just failed.
            std::printf("Failed to write to stderr: %s\n", failure->c_str());
        }
    }
}

std::string AppLogger::defaultSubsystem() {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    // The copy is made while the lock is held, so the caller's string is unaffected by a later
    // set.
    return state.defaultSubsystem;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    state.defaultSubsystem = std::move(subsystem);
}

AppLogger::Level AppLogger::minimumLevel() {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    return state.configuration.minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    state.configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    return state.configuration.mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool mirrors) {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    state.configuration.mirrorsToConsole = mirrors;
}

} // namespace norvox

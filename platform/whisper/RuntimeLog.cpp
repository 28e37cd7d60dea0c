/*
 * Routes runtime log lines to one process-wide callback or, with none set, prints those at warning
 * level and above to stderr.
 */
#include "platform/whisper/RuntimeLog.hpp"

#include <cstdio>
#include <mutex>

namespace platform::whisper {
namespace {

std::mutex logMutex;
whisper_log_callback logCallback = nullptr;
void* logUserData = nullptr;

} // namespace

void setRuntimeLogCallback(whisper_log_callback callback, void* userData) {
    std::lock_guard lock(logMutex);
    logCallback = callback;
    logUserData = userData;
}

void runtimeLog(LogLevel level, const std::string& text) {
    whisper_log_callback callback;
    void* userData;
    {
        // Callback and user pointer are copied as a pair, and the lock is released before the
        // call, so a callback may itself log.
        std::lock_guard lock(logMutex);
        callback = logCallback;
        userData = logUserData;
    }
    if (callback) {
        callback(static_cast<whisper_log_level>(level), text.c_str(), userData);
    } else if (level >= LogLevel::warning) {
        std::fprintf(stderr, "whisper: %s\n", text.c_str());
    }
}

} // namespace platform::whisper

/*
 * Routes the runtime's log messages into a vector that tests read back as copies. The callback
 * finds its object through the user pointer, so the object must keep its address, and one mutex
 * guards both writing and reading.
 */
#pragma once

#include "platform/whisper/whisper.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Collects the runtime's log messages for the lifetime of the object, then restores the
// default log.
class RuntimeLogCapture {
public:
    // The hook takes no context, so a second live capture replaces this one, and whichever is
    // destroyed first brings the default log back.
    RuntimeLogCapture() { whisper_log_set(&RuntimeLogCapture::collect, this); }
    ~RuntimeLogCapture() { whisper_log_set(nullptr, nullptr); }
    RuntimeLogCapture(const RuntimeLogCapture&) = delete;
    RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;

    std::vector<std::pair<whisper_log_level, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> containing(const std::string& fragment) const {
        std::vector<std::string> found;
        // lines() returns a copy, so the search runs without holding the lock.
        for (const auto& [level, text] : lines()) {
            if (text.find(fragment) != std::string::npos) found.push_back(text);
        }
        return found;
    }

private:
    static void collect(whisper_log_level level, const char* text, void* self) {
        auto* capture = static_cast<RuntimeLogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        capture->lines_.emplace_back(level, text);
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<whisper_log_level, std::string>> lines_;
};

/*
 * Appends log entries to a vector and hands out copies, with one mutex held for each operation, so
 * a returned list is a snapshot that later entries or clear() do not change.
 */
#include "platform/log/CaptureLogSink.hpp"

namespace platform::log {

void CaptureLogSink::emit(const std::string& subsystem, const std::string& category, LogType type,
                          const std::string& message) {
    std::lock_guard lock(mutex_);
    entries_.push_back({subsystem, category, type, message});
}

std::vector<CaptureLogSink::Entry> CaptureLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureLogSink::messagesContaining(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& entry : entries_) {
        // The search is case-sensitive, and an empty fragment matches every entry.
        if (entry.message.find(fragment) != std::string::npos) found.push_back(entry.message);
    }
    return found;
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace platform::log

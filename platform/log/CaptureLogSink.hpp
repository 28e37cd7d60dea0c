#pragma once

#include "platform/log/LogSink.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace platform::log {

// In-memory sink for tests: keeps every entry of every type.
class CaptureLogSink final : public LogSink {
public:
    struct Entry {
        std::string subsystem;
        std::string category;
        LogType type;
        std::string message;
    };

    bool isEnabled(LogType) const override { return true; }
    void emit(const std::string& subsystem, const std::string& category, LogType type,
              const std::string& message) override;

    std::vector<Entry> entries() const;
    // Messages that contain `fragment`, in order.
    std::vector<std::string> messagesContaining(const std::string& fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace platform::log

#pragma once

#include "platform/log/CaptureLogSink.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Routes the system log into memory for the lifetime of the object, then restores the
// previous sink.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::log::CaptureLogSink::Entry> entries() const { return sink_->entries(); }
    std::vector<std::string> messagesContaining(const std::string& fragment) const {
        return sink_->messagesContaining(fragment);
    }
    bool contains(const std::string& fragment) const { return !messagesContaining(fragment).empty(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::log::CaptureLogSink> sink_;
    std::shared_ptr<platform::log::LogSink> previous_;
};

} // namespace testsupport

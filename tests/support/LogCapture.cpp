/*
 * Saves the current sink before installing its own, so nested captures have to end in reverse
 * order.
 */
#include "tests/support/LogCapture.hpp"

namespace testsupport {

LogCapture::LogCapture()
    : sink_(std::make_shared<platform::log::CaptureLogSink>()), previous_(platform::log::systemLog()) {
    platform::log::installSystemLog(sink_);
}

LogCapture::~LogCapture() { platform::log::installSystemLog(previous_); }

} // namespace testsupport

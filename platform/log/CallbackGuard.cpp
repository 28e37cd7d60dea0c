/*
 * Turns a stopped exception into one fault entry in the system log and swallows whatever goes
 * wrong while doing so.
 */
#include "platform/log/CallbackGuard.hpp"

#include "platform/log/LogSink.hpp"

#include <string>

namespace platform::log {

void reportCallbackException(const char* callback, const std::exception_ptr& error) noexcept {
    try {
        std::string what = "an exception of unknown type";
        try {
            // Rethrowing is how the type behind an exception_ptr is recovered; anything not
            // derived from std::exception keeps the default text.
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            what = exception.what();
        } catch (...) {
        }
        if (auto sink = systemLog(); sink && sink->isEnabled(LogType::fault)) {
            sink->emit("platform", "callbacks", LogType::fault,
                       std::string("Stopped an exception at the edge of the ") + callback + ": " + what);
        }
    } catch (...) {
        // Not even the report could be made; the callback still returns normally.
    }
}

} // namespace platform::log

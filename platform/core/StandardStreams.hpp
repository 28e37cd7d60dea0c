#pragma once

#include <string_view>

// The process's standard output and standard error as byte sinks.
namespace platform::files {

// Writes all of `text`; throws platform::PlatformError in the POSIX domain (EPIPE once the
// reader is gone; the caller ignores SIGPIPE to see it). Concurrent calls may interleave.
void writeToStandardOutput(std::string_view text);
void writeToStandardError(std::string_view text);

} // namespace platform::files

#pragma once

namespace platform::whisper {

// Severity of a message from the recognition runtime. Debug and info are chatter about
// loading and timing; warnings and errors are what a user of the runtime may want to see.
enum class LogLevel { debug = 1, info = 2, warning = 3, error = 4 };

} // namespace platform::whisper

#pragma once

#include "platform/whisper/LogLevel.hpp"
#include "platform/whisper/whisper.h"

#include <string>

namespace platform::whisper {

// The runtime's process-wide log: one C callback (whisper_log_set) or, by default,
// warnings and errors on stderr. Safe from any thread.
void setRuntimeLogCallback(whisper_log_callback callback, void* userData);
void runtimeLog(LogLevel level, const std::string& text);

} // namespace platform::whisper

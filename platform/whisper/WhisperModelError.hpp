#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace platform::whisper {

// A model file that cannot be used: missing, truncated, or inconsistent with its own
// header. what() names the file and the fault.
class WhisperModelError : public LocalizedError {
public:
    WhisperModelError(const std::string& path, const std::string& reason)
        : LocalizedError(path + ": " + reason), reason_(reason) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

} // namespace platform::whisper

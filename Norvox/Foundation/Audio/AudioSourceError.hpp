#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Why a sample source could not be made; what() is "Processing failed: " and the message.
class AudioSourceError : public platform::LocalizedError {
public:
    enum class Case { processingFailed };

    static AudioSourceError processingFailed(const std::string& message) { return AudioSourceError(message); }

    Case errorCase() const { return Case::processingFailed; }
    const std::string& message() const { return message_; }

private:
    explicit AudioSourceError(const std::string& message)
        : LocalizedError("Processing failed: " + message), message_(message) {}
    std::string message_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the multilingual grapheme-to-phoneme model.
class MultilingualG2PError : public platform::LocalizedError {
public:
    enum class Case {
        modelLoadFailed, // with a message
        encoderPredictionFailed,
        decoderPredictionFailed,
    };

    static MultilingualG2PError modelLoadFailed(std::string message) {
        return {Case::modelLoadFailed, std::move(message)};
    }
    static MultilingualG2PError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

    Case errorCase() const { return case_; }
    // The payload of modelLoadFailed; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    MultilingualG2PError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the neural English grapheme-to-phoneme model.
class G2PModelError : public platform::LocalizedError {
public:
    enum class Case {
        vocabLoadFailed, // with a message
        modelLoadFailed, // with a message
        encoderPredictionFailed,
        decoderPredictionFailed,
    };

    static G2PModelError vocabLoadFailed(std::string message) { return {Case::vocabLoadFailed, std::move(message)}; }
    static G2PModelError modelLoadFailed(std::string message) { return {Case::modelLoadFailed, std::move(message)}; }
    static G2PModelError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static G2PModelError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

    Case errorCase() const { return case_; }
    // The payload of the two load failures; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    G2PModelError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

} // namespace norvox

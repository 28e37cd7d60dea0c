/*
 * Composes the readable text for each failure case and stores the case and the raw message beside
 * it for callers that need to tell failures apart.
 */
#include "Norvox/TTS/Frontend/Common/G2PModelError.hpp"

namespace norvox {
namespace {

std::string describeG2P(G2PModelError::Case errorCase, const std::string& message) {
    switch (errorCase) {
    case G2PModelError::Case::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + message;
    case G2PModelError::Case::modelLoadFailed: return "Failed to load G2P CoreML model: " + message;
    case G2PModelError::Case::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case G2PModelError::Case::decoderPredictionFailed: return "G2P decoder prediction failed.";
    }
    return message;
}

} // namespace

// The base is initialised before the members, so the text is composed while `message` is still
// intact; only then is it moved.
G2PModelError::G2PModelError(Case errorCase, std::string message)
    : LocalizedError(describeG2P(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

} // namespace norvox

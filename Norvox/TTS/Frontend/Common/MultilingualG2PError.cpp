/*
 * Gives each failure of the multilingual model its fixed description; only a load failure adds the
 * caller's message to it.
 */
#include "Norvox/TTS/Frontend/Common/MultilingualG2PError.hpp"

namespace norvox {
namespace {

std::string describeMultilingualG2P(MultilingualG2PError::Case errorCase, const std::string& message) {
    switch (errorCase) {
    case MultilingualG2PError::Case::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + message;
    case MultilingualG2PError::Case::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case MultilingualG2PError::Case::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
    }
    return message;
}

} // namespace

// The base is initialised first, so the description reads `message` before it is moved into the
// member.
MultilingualG2PError::MultilingualG2PError(Case errorCase, std::string message)
    : LocalizedError(describeMultilingualG2P(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

} // namespace norvox

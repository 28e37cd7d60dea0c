/*
 * Builds the readable message of a speech-synthesis error from its case and text.
 */
#include "Norvox/TTS/Common/TTSError.hpp"

namespace norvox {
namespace {

std::string describeTts(TTSError::Case errorCase, const std::string& text) {
    switch (errorCase) {
    case TTSError::Case::downloadFailed: return "Download failed: " + text;
    case TTSError::Case::corruptedModel: return "Model " + text + " is corrupted";
    case TTSError::Case::modelNotFound: return "Model " + text + " not found";
    case TTSError::Case::processingFailed: return "Processing failed: " + text;
    }
    return text;
}

} // namespace

// The base class is initialised before the members, so the message is built from the text before
// it is moved from.
TTSError::TTSError(Case errorCase, std::string text)
    : LocalizedError(describeTts(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

} // namespace norvox

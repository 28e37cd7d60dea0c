/*
 * Composes the full message once, when the error is built, from the case's prefix and the given
 * text.
 */
#include "Norvox/ASR/Offline/CohereAsrError.hpp"

namespace norvox {
namespace {

std::string prefix(CohereAsrError::Case errorCase) {
    using Case = CohereAsrError::Case;
    switch (errorCase) {
    case Case::modelNotFound: return "Model not found: ";
    case Case::encodingFailed: return "Encoding failed: ";
    case Case::decodingFailed: return "Decoding failed: ";
    case Case::invalidInput: return "Invalid input: ";
    case Case::generationFailed: return "Generation failed: ";
    }
    return {};
}

} // namespace

// The base is initialised before the members, so the message reads text before it is moved into
// text_.
CohereAsrError::CohereAsrError(Case errorCase, std::string text)
    : LocalizedError(prefix(errorCase) + text), case_(errorCase), text_(std::move(text)) {}

} // namespace norvox

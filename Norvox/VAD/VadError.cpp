/*
 * Fixes the text of each detector failure at construction; only a processing failure includes the
 * caller's message.
 */
#include "Norvox/VAD/VadError.hpp"

namespace norvox {
namespace {

std::string describeVadError(VadError::Case errorCase, const std::string& message) {
    switch (errorCase) {
    case VadError::Case::modelProcessingFailed: return "Model processing failed: " + message;
    case VadError::Case::notInitialized: return "VAD system not initialized";
    case VadError::Case::modelLoadingFailed: return "Failed to load VAD model";
    }
    return {};
}

} // namespace

// The base is initialised before message_, so the description is built before the text is moved.
VadError::VadError(Case errorCase, std::string message)
    : LocalizedError(describeVadError(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

} // namespace norvox

/*
 * Turns each failure case into its fixed description text, which goes to the LocalizedError base,
 * while the case, message and counts are stored separately for callers that inspect them.
 */
#include "Norvox/VAD/LocalVqeError.hpp"

namespace norvox {
namespace {

std::string describeVqeError(LocalVqeError::Case errorCase, const std::string& message, std::int64_t mic,
                             std::int64_t reference) {
    using Case = LocalVqeError::Case;
    // There is no default label, so a compiler can warn when a new case lacks a text.
    switch (errorCase) {
    case Case::modelLoadingFailed: return "Failed to load LocalVQE model: " + message;
    case Case::lengthMismatch:
        return "LocalVQE mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
               ") sample counts differ";
    case Case::modelProcessingFailed: return "LocalVQE processing failed: " + message;
    case Case::notInitialized: return "LocalVQE not initialized";
    }
    return {};
}

} // namespace

// The base is initialised before the members, so the description is built from the message before
// message_ moves it away.
LocalVqeError::LocalVqeError(Case errorCase, std::string message, std::int64_t mic, std::int64_t reference)
    : LocalizedError(describeVqeError(errorCase, message, mic, reference)), case_(errorCase),
      message_(std::move(message)), mic_(mic), reference_(reference) {}

LocalVqeError LocalVqeError::lengthMismatch(std::int64_t mic, std::int64_t reference) {
    return LocalVqeError(Case::lengthMismatch, {}, mic, reference);
}

} // namespace norvox

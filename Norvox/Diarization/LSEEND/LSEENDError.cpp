/*
 * Builds the what() text from the error case, for example LSEENDError.notInitialized, and keeps
 * the detail string apart for text().
 */
#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"

namespace norvox {
namespace {

std::string caseName(LSEENDError::Case errorCase) {
    using Case = LSEENDError::Case;
    switch (errorCase) {
    case Case::initializationFailed: return "initializationFailed";
    case Case::inferenceFailed: return "inferenceFailed";
    case Case::invalidInputSize: return "invalidInputSize";
    case Case::notInitialized: return "notInitialized";
    }
    // Reached only by a value outside the enumeration; the switch covers its four cases.
    return "unknown";
}

} // namespace

LSEENDError::LSEENDError(Case errorCase, std::string text)
    : platform::LocalizedError("LSEENDError." + caseName(errorCase)), case_(errorCase), text_(std::move(text)) {}

} // namespace norvox

/*
 * Maps each failure case to the fixed sentence that the exception carries as its description.
 */
#include "ParlixShell/Translation/ModelDownloadFailure.hpp"

namespace parlix {

// The base class is built first, so describe() reads the parameter before the last initialiser
// moves the name away.
ModelDownloadFailure::ModelDownloadFailure(Case failureCase, std::string fileName)
    : LocalizedError(describe(failureCase, fileName)), case_(failureCase), fileName_(std::move(fileName)) {}

std::string ModelDownloadFailure::describe(Case failureCase, const std::string& fileName) {
    switch (failureCase) {
    case Case::integrity: return "File verification failed: " + fileName + ". Please retry.";
    case Case::invalidManifest: return "Invalid model package or insecure address.";
    case Case::diskSpace: return "Not enough free disk space.";
    case Case::invalidResponse: return "The download server returned an unexpected response.";
    case Case::modelOpen: return "The downloaded model could not be opened.";
    }
    // Reached only by a value outside the enumeration.
    return "Model download failed.";
}

} // namespace parlix

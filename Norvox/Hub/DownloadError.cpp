/*
 * Builds the errors of a download. A factory puts the message together first, because its
 * arguments are then moved into the fields a caller can inspect. Some failures share a case: an
 * address that is not found becomes a downloadFailed, a stalled listing is a stalled, and a bad
 * listing entry is an invalidResponse, so the case alone does not tell these apart.
 */
#include "Norvox/Hub/DownloadError.hpp"

#include "Norvox/Hub/CommaJoined.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/PlatformError.hpp"

#include <cmath>

namespace norvox {
namespace {

// A window in whole seconds, truncated toward zero.
std::string wholeSeconds(double window) {
    // NaN is tested before the sign, since NaN < 0 is false and it would otherwise read as "inf".
    if (!std::isfinite(window)) return std::isnan(window) ? "nan" : (window < 0 ? "-inf" : "inf");
    // 120.9 becomes 120. Adding 0.0 turns the negative zero that trunc makes of -0.5 into a plain
    // zero, which keeps a stray minus sign out of the message.
    return platform::decimalText(std::trunc(window) + 0.0, 0);
}

} // namespace

// Sets the message and the case only; the factories fill in the fields that their case uses.
DownloadError::DownloadError(Case errorCase, const std::string& description)
    : LocalizedError(description), case_(errorCase) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    // The status code goes into its field only; the message does not name it.
    DownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.text_ = std::move(message);
    return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + platform::describe(underlying));
    error.path_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadError DownloadError::notFound(std::string path, const std::string& address) {
    namespace key = platform::ErrorKey;
    platform::PlatformError::UserInfo info{{key::localizedDescription, "not found at " + address + " (HTTP 404)"},
                                           {key::url, address}};
    // Wrapped without being thrown, so the 404 travels as the underlying error of a
    // downloadFailed, with its code and address kept apart from the message.
    auto status = std::make_exception_ptr(platform::PlatformError("HTTP", 404, std::move(info)));
    return downloadFailed(std::move(path), std::move(status));
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    // The listing of a repository's root has the empty path; the text names it all the same.
    DownloadError error(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " +
                                                     (path.empty() ? std::string("the repository root") : path) +
                                                     " (rate limit or server issue): " + snippet);
    // Stays empty for the root; the words put in above are for the message only.
    error.path_ = std::move(path);
    error.text_ = std::move(snippet);
    return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError error(Case::invalidArtifact,
                        "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    error.path_ = std::move(path);
    error.text_ = std::move(reason);
    return error;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    DownloadError error(Case::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                           wholeSeconds(window) + "s); cancelled for retry.");
    error.path_ = std::move(path);
    // Kept in full, while the message has whole seconds: 120.9 is stored, "120s" is shown.
    error.window_ = window;
    return error;
}

DownloadError DownloadError::listingStalled(std::string address, double window) {
    DownloadError error(Case::stalled, "Listing of " + address + " stalled (no meaningful progress for " +
                                           wholeSeconds(window) + "s); cancelled, so nothing was downloaded.");
    // For a listing, the address takes the place of the file path.
    error.path_ = std::move(address);
    error.window_ = window;
    return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError error(Case::networkDisabled, "Norvox offline mode: " + operation + " blocked");
    // The blocked operation is kept as the text; this case sets no path.
    error.text_ = std::move(operation);
    return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    DownloadError error(Case::modelMissing,
                        "Norvox offline mode: required models missing for " + repo + ": " + commaJoined(missing));
    // The repository name is stored where other cases keep a file path.
    error.path_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::invalidListingEntry(std::string path, std::string reason) {
    // Shares its case with invalidResponse() but also fills in the path and the reason, which that
    // one leaves at their defaults.
    DownloadError error(Case::invalidResponse, "Listing entry " + path + " is invalid (" + reason +
                                                   "); refusing to download from this listing.");
    error.path_ = std::move(path);
    error.text_ = std::move(reason);
    return error;
}

} // namespace norvox

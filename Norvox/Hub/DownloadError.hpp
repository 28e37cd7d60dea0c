#pragma once

#include "platform/core/LocalizedError.hpp"

#include <exception>
#include <string>
#include <vector>

namespace norvox {

// The one error type of the model download path. what() is the case's description.
class DownloadError : public platform::LocalizedError {
public:
    enum class Case {
        rateLimited,       // the hub refused for load (status 429 or 503)
        downloadFailed,    // a request failed for another reason
        modelNotFound,     // a required model is absent from a cache folder
        htmlErrorResponse, // an HTML page came where JSON was expected
        invalidArtifact,   // a downloaded file is not the file that was asked for
        stalled,           // too little progress within one watchdog window
        networkDisabled,   // offline mode blocks network access
        modelMissing,      // offline mode with required models missing
        invalidResponse,   // the response is unusable
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    // `underlying` is the failure itself, e.g. a PlatformError of the domain "HTTP".
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    // downloadFailed for a plain 404: says "not found" with the address that was asked.
    static DownloadError notFound(std::string path, const std::string& address);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    // stalled for a page of a listing (`address`), which is not tried again.
    static DownloadError listingStalled(std::string address, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();
    // invalidResponse for a listing refused for one entry: names the entry (`path`) and why
    // (`reason`), and says that nothing is downloaded from that listing.
    static DownloadError invalidListingEntry(std::string path, std::string reason);

    Case errorCase() const { return case_; }
    int statusCode() const { return statusCode_; }
    const std::string& message() const { return text_; } // rateLimited
    const std::string& path() const { return path_; }    // downloadFailed, modelNotFound, html..., invalid..., stalled
    const std::string& snippet() const { return text_; } // htmlErrorResponse
    const std::string& reason() const { return text_; }  // invalidArtifact, invalidListingEntry
    const std::string& operation() const { return text_; } // networkDisabled
    const std::string& repo() const { return path_; }      // modelMissing
    double window() const { return window_; }              // stalled
    const std::vector<std::string>& missing() const { return missing_; }
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    DownloadError(Case errorCase, const std::string& description);

    Case case_;
    int statusCode_ = 0;
    std::string path_;
    std::string text_;
    double window_ = 0;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace parlix {

// Why a model package could not be installed. The descriptions are shown in the download
// dialog as they are.
class ModelDownloadFailure : public platform::LocalizedError {
public:
    enum class Case { integrity, invalidManifest, diskSpace, invalidResponse, modelOpen };

    static ModelDownloadFailure integrity(const std::string& fileName) { return {Case::integrity, fileName}; }
    static ModelDownloadFailure invalidManifest() { return {Case::invalidManifest, {}}; }
    static ModelDownloadFailure diskSpace() { return {Case::diskSpace, {}}; }
    static ModelDownloadFailure invalidResponse() { return {Case::invalidResponse, {}}; }
    static ModelDownloadFailure modelOpen() { return {Case::modelOpen, {}}; }

    Case failureCase() const { return case_; }
    // The file that failed verification (integrity only).
    const std::string& fileName() const { return fileName_; }

private:
    ModelDownloadFailure(Case failureCase, std::string fileName);
    static std::string describe(Case failureCase, const std::string& fileName);

    Case case_;
    std::string fileName_;
};

} // namespace parlix

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <filesystem>
#include <string>

namespace norvox {

// Failures of the TDT model bundles; what() is the fixed description of each case.
class AsrModelsError : public platform::LocalizedError {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message)}; }
    static AsrModelsError loadingFailed(std::string message) { return {Case::loadingFailed, std::move(message)}; }
    static AsrModelsError modelCompilationFailed(std::string message) {
        return {Case::modelCompilationFailed, std::move(message)};
    }

    Case errorCase() const { return case_; }
    // The file name of modelNotFound, the message of the other cases.
    const std::string& message() const { return message_; }
    const std::filesystem::path& location() const { return location_; }

private:
    AsrModelsError(Case errorCase, std::string message, std::filesystem::path location = {});

    Case case_;
    std::string message_;
    std::filesystem::path location_;
};

} // namespace norvox

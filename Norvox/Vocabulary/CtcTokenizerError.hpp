#pragma once

#include "platform/core/LocalizedError.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace norvox {

// Failures of loading the CTC tokenizer; what() is the fixed description of each case. An
// immutable value that may cross threads.
class CtcTokenizerError : public platform::LocalizedError {
public:
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    // "tokenizer.json not found at <folder>" (the model folder, not the file).
    static CtcTokenizerError tokenizerNotFound(std::filesystem::path folder);
    // "Missing required file '<name>' in <path>"
    static CtcTokenizerError missingFile(std::string name, std::filesystem::path folder);
    // "Failed to initialize HuggingFace tokenizer: <the underlying error's description>"
    static CtcTokenizerError initializationFailed(std::exception_ptr underlying);
    // "Application Support directory not found"
    static CtcTokenizerError applicationSupportNotFound();

    Case errorCase() const { return case_; }
    // The folder of tokenizerNotFound and missingFile.
    const std::filesystem::path& location() const { return location_; }
    const std::string& fileName() const { return fileName_; }
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    CtcTokenizerError(Case errorCase, std::string description, std::filesystem::path location = {},
                      std::string fileName = {}, std::exception_ptr underlying = nullptr);

    Case case_;
    std::filesystem::path location_;
    std::string fileName_;
    std::exception_ptr underlying_;
};

} // namespace norvox

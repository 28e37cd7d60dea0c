#pragma once

#include "platform/core/LocalizedError.hpp"

#include <filesystem>
#include <string>

namespace norvox {

// Failures of reading a "tokenizer.json" file; what() is the fixed description of each case.
// An immutable value that may cross threads.
class BpeTokenizerError : public platform::LocalizedError {
public:
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    // "tokenizer.json not found at <path>"
    static BpeTokenizerError fileNotFound(std::filesystem::path file);
    // "Invalid JSON: <text>"
    static BpeTokenizerError invalidJSON(std::string text) { return {Case::invalidJSON, std::move(text)}; }
    // "Missing required field: <field path>"
    static BpeTokenizerError missingField(std::string field) { return {Case::missingField, std::move(field)}; }
    // "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
    static BpeTokenizerError unsupportedTokenizerType(std::string type) {
        return {Case::unsupportedTokenizerType, std::move(type)};
    }

    Case errorCase() const { return case_; }
    // The file path, text, field path or type of the case.
    const std::string& payload() const { return payload_; }

private:
    BpeTokenizerError(Case errorCase, std::string payload);

    Case case_;
    std::string payload_;
};

} // namespace norvox

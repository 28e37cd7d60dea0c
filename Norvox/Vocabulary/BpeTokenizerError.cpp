/*
 * Builds the message of a tokenizer failure from its case and payload, hands it to the
 * LocalizedError base, and keeps both parts for callers that branch on them.
 */
#include "Norvox/Vocabulary/BpeTokenizerError.hpp"

namespace norvox {
namespace {

std::string describe(BpeTokenizerError::Case errorCase, const std::string& payload) {
    using Case = BpeTokenizerError::Case;
    switch (errorCase) {
    case Case::fileNotFound: return "tokenizer.json not found at " + payload;
    case Case::invalidJSON: return "Invalid JSON: " + payload;
    case Case::missingField: return "Missing required field: " + payload;
    case Case::unsupportedTokenizerType: return "Unsupported tokenizer type: " + payload + ". Only 'BPE' is supported.";
    }
    return {};
}

} // namespace

// The base is initialised before the members, so describe reads the payload before payload_ moves
// from it.
BpeTokenizerError::BpeTokenizerError(Case errorCase, std::string payload)
    : LocalizedError(describe(errorCase, payload)), case_(errorCase), payload_(std::move(payload)) {}

BpeTokenizerError BpeTokenizerError::fileNotFound(std::filesystem::path file) {
    return {Case::fileNotFound, file.string()};
}

} // namespace norvox

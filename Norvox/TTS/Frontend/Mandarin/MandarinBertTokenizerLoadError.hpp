#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A polyphone-model vocabulary that cannot be used.
class MandarinBertTokenizerLoadError : public platform::LocalizedError {
public:
    enum class Case { missingSpecialToken, emptyVocab };

    // "BERT vocab is missing required special token '<token>'".
    static MandarinBertTokenizerLoadError missingSpecialToken(const std::string& token) {
        return {Case::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'", token};
    }
    // "BERT vocab at <path> is empty".
    static MandarinBertTokenizerLoadError emptyVocab(const std::string& path) {
        return {Case::emptyVocab, "BERT vocab at " + path + " is empty", path};
    }

    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; } // the token, or the file's path

private:
    MandarinBertTokenizerLoadError(Case errorCase, const std::string& description, std::string payload)
        : LocalizedError(description), case_(errorCase), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

} // namespace norvox

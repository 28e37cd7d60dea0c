#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// The error of both Chatterbox engines (multilingual and Nano): one case per kind of failure,
// each with its payload and a fixed description. Immutable; safe to share between threads.
class ChatterboxError : public platform::LocalizedError {
public:
    enum class Case {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed,
    };

    static ChatterboxError downloadFailed(std::string message);
    static ChatterboxError modelNotFound(std::string message);
    static ChatterboxError malformedAsset(std::string message);
    // `language` as the caller gave it.
    static ChatterboxError unsupportedLanguage(std::string language);
    static ChatterboxError textTooLong(int tokens, int max);
    static ChatterboxError generationTooLong(int tokens, int max);
    static ChatterboxError processingFailed(std::string message);

    Case errorCase() const { return case_; }
    // The text payload (message or language code); empty for the two counting cases.
    const std::string& message() const { return message_; }
    int tokens() const { return tokens_; }
    int max() const { return max_; }

private:
    ChatterboxError(Case errorCase, std::string message, int tokens, int max);

    Case case_;
    std::string message_;
    int tokens_ = 0;
    int max_ = 0;
};

} // namespace norvox

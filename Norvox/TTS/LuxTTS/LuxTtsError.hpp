/*
 * Declares the engine's error type, a case for code to branch on joined to a description kept by
 * the base class. New errors come from the static factories, one for each case, because the
 * constructor is private.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// The one error of the LuxTTS engine; what() is the case's description.
class LuxTtsError : public platform::LocalizedError {
public:
    // A new case needs a factory too, since outside code cannot pair a case with a description.
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(const std::string& message);
    static LuxTtsError modelFileNotFound(const std::string& name);
    static LuxTtsError corruptedModel(const std::string& name, const std::string& underlying);
    static LuxTtsError tokenizerFailed(const std::string& message);
    static LuxTtsError invalidPromptAudio(const std::string& message);
    static LuxTtsError inputTooLong(const std::string& message);
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
    static LuxTtsError notInitialized();

    // Lets a handler decide by case instead of matching on message text.
    Case errorCase() const { return case_; }

private:
    LuxTtsError(Case errorCase, const std::string& description);

    Case case_;
};

} // namespace norvox

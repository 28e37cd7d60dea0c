#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// The error every speech-synthesis engine shares: a case and its one text.
class TTSError : public platform::LocalizedError {
public:
    enum class Case {
        downloadFailed,   // with a message
        corruptedModel,   // with a model name
        modelNotFound,    // with a model name
        processingFailed, // with a message
    };

    TTSError(Case errorCase, std::string text);
    static TTSError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message)}; }
    static TTSError corruptedModel(std::string name) { return {Case::corruptedModel, std::move(name)}; }
    static TTSError modelNotFound(std::string name) { return {Case::modelNotFound, std::move(name)}; }
    static TTSError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }

    Case errorCase() const { return case_; }
    // The case's payload: the message or the model name.
    const std::string& text() const { return text_; }

private:
    Case case_;
    std::string text_;
};

} // namespace norvox

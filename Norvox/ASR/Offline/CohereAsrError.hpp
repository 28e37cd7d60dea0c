#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// The errors of the Cohere recognizer: each case carries a text, and what() is the case's
// fixed prefix followed by it ("Model not found: " + text). An immutable value.
class CohereAsrError : public platform::LocalizedError {
public:
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string text) { return {Case::modelNotFound, std::move(text)}; }
    static CohereAsrError encodingFailed(std::string text) { return {Case::encodingFailed, std::move(text)}; }
    static CohereAsrError decodingFailed(std::string text) { return {Case::decodingFailed, std::move(text)}; }
    static CohereAsrError invalidInput(std::string text) { return {Case::invalidInput, std::move(text)}; }
    static CohereAsrError generationFailed(std::string text) { return {Case::generationFailed, std::move(text)}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }

private:
    CohereAsrError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

} // namespace norvox

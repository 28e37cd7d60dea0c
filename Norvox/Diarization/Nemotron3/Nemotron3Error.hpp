#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the Nemotron 3 diarizer and its models. The description is a fixed prefix
// followed directly by the payload.
class Nemotron3Error : public platform::LocalizedError {
public:
    enum class Case {
        modelLoadFailed, // "Failed to load Nemotron 3 diarization model: "
        inferenceFailed, // "Nemotron 3 diarization inference failed: "
        invalidState,    // "Invalid Nemotron 3 diarization state: "
    };

    static Nemotron3Error modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
    static Nemotron3Error inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
    static Nemotron3Error invalidState(std::string text) { return {Case::invalidState, std::move(text)}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }

private:
    Nemotron3Error(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the LS-EEND model, front end and diarizer. The error has no description texts of
// its own: what() names the case, and the detail travels in text().
class LSEENDError : public platform::LocalizedError {
public:
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string text) { return {Case::initializationFailed, std::move(text)}; }
    static LSEENDError inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
    static LSEENDError invalidInputSize(std::string text) { return {Case::invalidInputSize, std::move(text)}; }
    static LSEENDError notInitialized() { return {Case::notInitialized, {}}; }

    Case errorCase() const { return case_; }
    // The payload; empty for notInitialized.
    const std::string& text() const { return text_; }

private:
    LSEENDError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

} // namespace norvox

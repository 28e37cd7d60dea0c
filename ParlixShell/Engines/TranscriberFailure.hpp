#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace parlix {

// Why the whisper transcriber gave no text: the model is missing or did not open, the engine
// did not answer in time (or hung before), or recognition returned an error code.
class TranscriberFailure : public platform::LocalizedError {
public:
    enum class Case { model, busy, run };

    static TranscriberFailure model(const std::string& text) { return {Case::model, text, 0}; }
    static TranscriberFailure busy(const std::string& text) { return {Case::busy, text, 0}; }
    static TranscriberFailure run(int code) { return {Case::run, {}, code}; }

    Case failureCase() const { return case_; }
    // The payload text (model, busy).
    const std::string& text() const { return text_; }
    // The engine's return code (run).
    int code() const { return code_; }

private:
    TranscriberFailure(Case failureCase, std::string text, int code);
    static std::string describe(Case failureCase, const std::string& text, int code);

    Case case_;
    std::string text_;
    int code_;
};

} // namespace parlix

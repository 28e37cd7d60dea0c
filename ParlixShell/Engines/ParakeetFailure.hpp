#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace parlix {

// Why the Parakeet adapter gave no text: no recognizer is loaded, the recognizer failed, or it
// did not answer within the limit.
class ParakeetFailure : public platform::LocalizedError {
public:
    enum class Case { notReady, run, timeout };

    // `phrase` describes the adapter's state.
    static ParakeetFailure notReady(const std::string& phrase) { return {Case::notReady, phrase, 0}; }
    static ParakeetFailure run(const std::string& error) { return {Case::run, error, 0}; }
    // `seconds` is the limit that passed, in whole seconds.
    static ParakeetFailure timeout(long long seconds) { return {Case::timeout, {}, seconds}; }

    Case failureCase() const { return case_; }
    // The state phrase (notReady) or the recognizer's error (run).
    const std::string& text() const { return text_; }
    long long seconds() const { return seconds_; }

private:
    ParakeetFailure(Case failureCase, std::string text, long long seconds);
    static std::string describe(Case failureCase, const std::string& text, long long seconds);

    Case case_;
    std::string text_;
    long long seconds_;
};

} // namespace parlix

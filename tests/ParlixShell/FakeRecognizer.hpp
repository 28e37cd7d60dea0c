#pragma once

#include "ParlixShell/Dictation/Recognizer.hpp"

#include <deque>
#include <functional>
#include <stdexcept>
#include <variant>

namespace testsupport {

// A recognizer with scripted answers: each call takes the next one (a text, or an error to
// throw), and an empty text once they run out. Each call is noted in `calls`; `whileRunning`,
// when set, runs inside every call.
struct FakeRecognizer final : parlix::Recognizer {
    using Answer = std::variant<std::string, std::runtime_error>;
    struct Call {
        std::size_t samples;
        parlix::RecognitionRequest request;
    };

    std::string recognise(std::vector<float> samples, const parlix::RecognitionRequest& request) override {
        calls.push_back({samples.size(), request});
        if (whileRunning) whileRunning();
        if (answers.empty()) return "";
        auto answer = std::move(answers.front());
        answers.pop_front();
        if (auto* error = std::get_if<std::runtime_error>(&answer)) throw *error;
        return std::get<std::string>(answer);
    }
    std::optional<std::string> failureCause() override { return cause; }

    std::deque<Answer> answers;
    std::vector<Call> calls;
    std::optional<std::string> cause;
    std::function<void()> whileRunning;
};

} // namespace testsupport

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// The error of the Kokoro v3 back end (harmonic source and pipeline); the model store passes
// it on unchanged. Each case carries one text: a message, an output name, or a model key,
// file stem or "Static buckets". what() is "Invalid input: ", "Missing model output: " or
// "Missing model: " followed by that text.
class KokoroAneV3Error : public platform::LocalizedError {
public:
    enum class Case { invalidInput, missingOutput, missingModel };

    static KokoroAneV3Error invalidInput(std::string message);
    static KokoroAneV3Error missingOutput(std::string name);
    static KokoroAneV3Error missingModel(std::string name);

    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; }

private:
    KokoroAneV3Error(Case errorCase, std::string payload);

    Case case_;
    std::string payload_;
};

} // namespace norvox

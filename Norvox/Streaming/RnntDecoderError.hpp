#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A failure of the RNN-T decoder: a model output it needs is missing, or a tensor it reads has
// a type, shape or value it cannot use. An immutable value that may cross threads.
class RnntDecoderError : public platform::LocalizedError {
public:
    enum class Case {
        missingOutput, // "RNNT decoder missing expected output: " + the name
        invalidTensor, // "RNNT decoder cannot use " + the name + ": " + why
    };

    static RnntDecoderError missingOutput(std::string name);
    static RnntDecoderError invalidTensor(std::string name, const std::string& why);

    Case errorCase() const { return case_; }
    // The feature name the error is about.
    const std::string& name() const { return name_; }

private:
    RnntDecoderError(Case errorCase, std::string name, const std::string& description);

    Case case_;
    std::string name_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A polyphone-model prediction whose inputs or outputs do not have the agreed form.
class MandarinG2pwModelInferenceError : public platform::LocalizedError {
public:
    enum class Case { missingOutput, shapeMismatch };

    // "g2pW model output '<name>' is missing".
    static MandarinG2pwModelInferenceError missingOutput(const std::string& name) {
        return {Case::missingOutput, "g2pW model output '" + name + "' is missing", name};
    }
    // "g2pW shape mismatch: <detail>".
    static MandarinG2pwModelInferenceError shapeMismatch(const std::string& detail) {
        return {Case::shapeMismatch, "g2pW shape mismatch: " + detail, detail};
    }

    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; } // the output name, or the detail

private:
    MandarinG2pwModelInferenceError(Case errorCase, const std::string& description, std::string payload)
        : LocalizedError(description), case_(errorCase), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

} // namespace norvox

#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// Failures of voice enhancement; what() is the fixed description of each case. An immutable
// value that may cross threads.
class LocalVqeError : public platform::LocalizedError {
public:
    enum class Case { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    // "Failed to load LocalVQE model: " + message.
    static LocalVqeError modelLoadingFailed(std::string message) {
        return LocalVqeError(Case::modelLoadingFailed, std::move(message));
    }
    // "LocalVQE mic (<mic>) and reference (<reference>) sample counts differ".
    static LocalVqeError lengthMismatch(std::int64_t mic, std::int64_t reference);
    // "LocalVQE processing failed: " + message.
    static LocalVqeError modelProcessingFailed(std::string message) {
        return LocalVqeError(Case::modelProcessingFailed, std::move(message));
    }
    // "LocalVQE not initialized".
    static LocalVqeError notInitialized() { return LocalVqeError(Case::notInitialized); }

    Case errorCase() const { return case_; }
    // The text of modelLoadingFailed and modelProcessingFailed; empty otherwise.
    const std::string& message() const { return message_; }
    // The two counts of lengthMismatch; 0 otherwise.
    std::int64_t mic() const { return mic_; }
    std::int64_t reference() const { return reference_; }

private:
    explicit LocalVqeError(Case errorCase, std::string message = {}, std::int64_t mic = 0, std::int64_t reference = 0);

    Case case_;
    std::string message_;
    std::int64_t mic_;
    std::int64_t reference_;
};

} // namespace norvox

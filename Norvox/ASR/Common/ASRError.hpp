/*
 * Carries one failure as a case plus the details that case needs, with the finished description
 * held by the base class. New errors come from the static factories, because the constructor is
 * private; this keeps the case and the filled fields in step. Callers branch on the case and read
 * the details through const accessors.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace norvox {

// The common error of the package's recognizers; what() is the fixed description of each case.
// An immutable value that may cross threads.
class ASRError : public platform::LocalizedError {
public:
    // A new enumerator also needs a description in the switch of the source file, or its text
    // comes out empty, and a factory to create it.
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }
    static ASRError unsupportedPlatform(std::string message) { return {Case::unsupportedPlatform, std::move(message)}; }
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message) {
        return {Case::encoderInstantiationFailed, std::move(message)};
    }
    static ASRError notInitialized() { return {Case::notInitialized}; }
    static ASRError invalidAudioData() { return {Case::invalidAudioData}; }
    static ASRError modelLoadFailed() { return {Case::modelLoadFailed}; }
    static ASRError modelCompilationFailed() { return {Case::modelCompilationFailed}; }

    Case errorCase() const { return case_; }
    // The message of the cases that carry one; empty otherwise.
    const std::string& message() const { return message_; }
    // Filled by fileAccessFailed; empty for the other cases.
    const std::filesystem::path& url() const { return url_; }
    // Null unless the error came from streamingConversionFailed or fileAccessFailed, and null
    // there too when the caller passed null.
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    // Has to stay non-explicit: the factories return braced lists, which can only be converted
    // through a non-explicit constructor.
    ASRError(Case errorCase, std::string message = {}, std::filesystem::path url = {},
             std::exception_ptr underlying = nullptr);

    Case case_;
    std::string message_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

} // namespace norvox

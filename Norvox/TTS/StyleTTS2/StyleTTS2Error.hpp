/*
 * Declares one exception type for all failures of the engine, told apart by a case value. Callers
 * catch it, switch on errorCase() and read the accessors that belong to that case. Storage is
 * shared between cases, so an accessor of another case returns an unrelated or empty value instead
 * of failing.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// The error of the StyleTTS2 engine. Each case keeps its values; what() is the user-facing text.
// text() is the case's first text: the file name, the message or the stage.
class StyleTTS2Error : public platform::LocalizedError {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& text);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& text);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
    static StyleTTS2Error notInitialized();

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    // Same slot as text(); it holds a stage for inferenceFailed and invalidTensorShape.
    const std::string& stage() const { return text_; }
    // Set by corruptedModel and inferenceFailed. It shares its slot with expected(), so check
    // errorCase() before choosing between the two.
    const std::string& underlying() const { return second_; }
    const std::string& expected() const { return second_; }
    const std::string& got() const { return third_; }
    // Set by textTooLong and noBucketAvailable, 0 otherwise.
    std::int64_t tokenCount() const { return tokenCount_; }
    std::int64_t maxLength() const { return maxLength_; }

private:
    // Private, so the factories are the way to create an error and the message always matches the
    // stored values.
    StyleTTS2Error(Case errorCase, const std::string& description, std::string text, std::string second = {},
                   std::string third = {}, std::int64_t tokenCount = 0, std::int64_t maxLength = 0);

    Case case_;
    std::string text_;
    std::string second_;
    std::string third_;
    std::int64_t tokenCount_;
    std::int64_t maxLength_;
};

} // namespace norvox

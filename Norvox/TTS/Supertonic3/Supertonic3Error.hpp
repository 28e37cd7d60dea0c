/*
 * Declares one exception type for the whole engine, where an enum value tells the failures apart
 * instead of subclasses. Objects are made through the static factories, since the constructor is
 * private, and this keeps case, message and stored texts in step. Handlers branch on errorCase()
 * first, because the meaning of the stored texts depends on it.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvox {

// The error of the Supertonic-3 engine. text() is the case's first text (file name, message,
// code, path, component or stage); what() is the user-facing description.
class Supertonic3Error : public platform::LocalizedError {
public:
    // Each value has a factory of the same name, so a new case needs both, along with a choice of
    // what its slots hold.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& text);
    static Supertonic3Error unsupportedLanguage(const std::string& code);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component,
                                                    const std::vector<std::int64_t>& expected,
                                                    const std::vector<std::int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& text);
    static Supertonic3Error configLoadFailed(const std::string& text);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                               const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // "[1, 50, 256]".
    static std::string describe(const std::vector<std::int64_t>& shape);

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    // The same slot as text(), under a name that suits inferenceFailed and invalidTensorShape; for
    // other cases it returns whatever their first text is.
    const std::string& stage() const { return text_; }
    // The cause for the cases that wrap another failure, but the expected shape for the two shape
    // mismatches; empty for the rest.
    const std::string& underlying() const { return second_; }
    // Filled only by voiceStyleShapeMismatch and invalidTensorShape.
    const std::string& got() const { return third_; }

private:
    Supertonic3Error(Case errorCase, const std::string& description, std::string text, std::string second = {},
                     std::string third = {});

    Case case_;
    std::string text_;
    std::string second_;
    std::string third_;
};

} // namespace norvox

/*
 * Carries the failures of the Tessary engine as one exception type, so that callers can catch a
 * single class and branch on errorCase(). The constructor is private, so a new error comes from a
 * named factory, which pairs a case with the details that go with it.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// The error of the Tessary engine. text() is the case's text (the file or model name for
// corruptedModel); what() is the user-facing description.
class TessaryError : public platform::LocalizedError {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static TessaryError downloadFailed(const std::string& text);
    static TessaryError modelFileNotFound(const std::string& name);
    static TessaryError corruptedModel(const std::string& name, const std::string& underlying);
    static TessaryError phonemizationFailed(const std::string& text);
    static TessaryError inputProcessingFailed(const std::string& text);
    static TessaryError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static TessaryError predictionFailed(const std::string& text);
    static TessaryError notInitialized();

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& underlying() const { return underlying_; }
    std::int64_t frames() const { return frames_; }
    std::int64_t maxFrames() const { return maxFrames_; }

private:
    // Arguments a factory leaves out become an empty underlying text and zero counts, and nothing
    // marks them as unset; look at errorCase() before relying on underlying(), frames() or
    // maxFrames().
    TessaryError(Case errorCase, const std::string& description, std::string text, std::string underlying = {},
                 std::int64_t frames = 0, std::int64_t maxFrames = 0);

    Case case_;
    std::string text_;
    std::string underlying_;
    std::int64_t frames_;
    std::int64_t maxFrames_;
};

} // namespace norvox

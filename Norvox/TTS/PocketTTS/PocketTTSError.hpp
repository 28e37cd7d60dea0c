#pragma once

#include "Norvox/TTS/Common/TTSError.hpp"

#include <string>

namespace norvox {

// The PocketTTS engine's error: the shared speech-synthesis cases and texts, as a type of its
// own so that callers can tell PocketTTS failures from those of the other engines.
class PocketTTSError : public TTSError {
public:
    using TTSError::TTSError;
    static PocketTTSError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string name) { return {Case::corruptedModel, std::move(name)}; }
    // `what` is a whole sentence ("PocketTTS cond_step model not loaded"), wrapped between
    // "Model " and " not found".
    static PocketTTSError modelNotFound(std::string what) { return {Case::modelNotFound, std::move(what)}; }
    static PocketTTSError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }
};

} // namespace norvox

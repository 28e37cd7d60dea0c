#pragma once

#include "Norvox/TTS/Common/SynthesisRequest.hpp"
#include "Norvox/TTS/Common/SynthesizedAudio.hpp"
#include "Norvox/TTS/Common/TtsBackend.hpp"

#include <string_view>

namespace norvox {

// One speech-synthesis engine reached without naming it: each engine's manager behind a small
// adapter (see makeTtsEngine). Where the models come from, the compute units, the cancellation
// token and the file system are chosen when the engine is made. Not thread-safe: one caller at a
// time; each manager's own guarantees hold beneath.
class TtsEngine {
public:
    virtual ~TtsEngine() = default;

    virtual TtsBackend backend() const = 0;
    // Downloads what is missing and loads the models; the engine's errors pass through.
    virtual void initialize() = 0;
    virtual bool isAvailable() const = 0;
    // Mono audio for `text`; an engine that needs a field of the request it was not given
    // refuses with std::invalid_argument.
    virtual SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) = 0;
    // Releases the models; initialize() may follow.
    virtual void cleanup() = 0;
};

} // namespace norvox

#pragma once

#include "platform/whisper/ContextParams.hpp"
#include "platform/whisper/FullParams.hpp"
#include "platform/whisper/LogLevel.hpp"
#include "platform/whisper/SamplingStrategy.hpp"
#include "platform/whisper/WhisperContext.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::whisper {

// The speech-recognition runtime as its callers see it: a log sink, default parameters and
// model loading. The real engine runs the runtime on the CPU (makeRuntimeWhisperEngine);
// FakeWhisperEngine stands in for it in tests. All calls are safe from any thread.
class WhisperEngine {
public:
    // Receives the runtime's messages, on whatever thread the runtime logs from.
    using LogCallback = std::function<void(LogLevel level, const std::string& text)>;

    virtual ~WhisperEngine() = default;

    // Replaces the sink of the runtime's messages (process-wide for the real engine); an
    // empty callback restores the default (warnings and errors to stderr).
    virtual void logSet(LogCallback callback) = 0;

    virtual ContextParams contextDefaultParams() const { return {}; }
    virtual FullParams fullDefaultParams(SamplingStrategy strategy) const {
        FullParams params;
        params.strategy = strategy;
        return params;
    }

    // Loads a model file; null when it cannot be loaded (the reason goes to the log sink).
    virtual std::unique_ptr<WhisperContext> initFromFile(const std::string& path, const ContextParams& params) = 0;
};

} // namespace platform::whisper

#pragma once

#include "platform/audio/PCMBuffer.hpp"

#include <functional>
#include <string>

namespace norvox {

// The one interface of every streaming recognizer, so that a caller can create any engine of
// the streaming catalog, feed it live audio and read its transcript without knowing the model
// family underneath. An engine that also reports token times, raw tokens or end-of-utterance
// times adopts the matching provider interface (StreamingAsrTokenTimestampProvider,
// StreamingAsrRawTokenProvider, StreamingAsrEouProvider); callers test for it with dynamic_cast.
//
// Thread safety: implementations serialise their operations, so any thread may call any of them
// and the calls run one at a time. Callbacks run synchronously on the calling thread inside the
// decoding operation that produced the text, while the engine is busy: they must not block and
// must not call back into the engine.
class StreamingAsrManager {
public:
    // Receives the whole transcript so far.
    using TranscriptCallback = std::function<void(const std::string& transcript)>;

    virtual ~StreamingAsrManager() = default;

    // A human-readable engine name.
    virtual std::string displayName() const = 0;
    // Downloads (when missing) and loads the engine's models into its default cache.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float and appends it to the pending audio; decodes nothing.
    virtual void appendAudio(const platform::audio::PCMBuffer& buffer) = 0;
    // Decodes every complete chunk the pending audio holds.
    virtual void processBufferedAudio() = 0;
    // Decodes what is left of the pending audio and returns the final transcript.
    virtual std::string finish() = 0;
    // Forgets the stream (audio, tokens, recurrent and cache state) and keeps the models.
    virtual void reset() = 0;
    // Resets, then releases the models.
    virtual void cleanup() = 0;
    // Replaces the callback that receives the transcript after each chunk that produced text.
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    // The transcript of the tokens decoded so far.
    virtual std::string getPartialTranscript() const = 0;
};

} // namespace norvox

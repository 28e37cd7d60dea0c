#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConditioningModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStatefulChunkGenerator.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/dispatch/Channel.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace norvox {

// An incremental synthesis: text pieces go in one after another, one continuous frame stream
// comes out, with one voice, noise generator and Mimi decoder state for the session's life. The
// voice is conditioned once; every chunk starts from a copy of that cache (or, on the stateful
// placement, goes through a PocketTtsStatefulChunkGenerator). Made and started by
// PocketTtsSynthesizer::makeSession().
//
// Thread safety: enqueue(), finish() and cancel() may be called from any thread at any time;
// frames() has one reader. Generation runs on the session's own thread, which holds the session
// only while it takes up a piece; dropping the session stops it. When the frame stream ends
// or its reader goes away, the session stops generating without waiting for anything.
class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    // What a plain session generates with: the cache after the voice, the conditioning models
    // and the frame models.
    struct PlainPath {
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot; // never changed: each chunk copies it
        PocketTtsSynthesizer::ConditioningModels conditioning;
        PocketTtsSynthesizer::FrameModels frameModels;
    };
    // What every session carries.
    struct Setup {
        std::shared_ptr<const PocketTtsConstantsBundle> constants; // tokenizer, embeddings, BOS rows; never null
        PocketTtsSynthesizer::MimiState mimiState;                 // the decoder's starting state
        float temperature = PocketTtsConstants::temperature;       // flow-decoder noise scale
        std::uint64_t seed = 0;                                    // of the session's noise generator
        PocketTtsLanguage language = PocketTtsLanguage::english;
        std::int64_t voiceCachePosition = 0;                                    // cache positions the voice fills
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk; // before the voice's share
    };

    // Sessions not started yet. Throw the error of effectiveMaxTokensPerChunk() when the voice
    // leaves too little room.
    static std::shared_ptr<PocketTtsSession> makePlain(Setup setup, PlainPath plain);
    static std::shared_ptr<PocketTtsSession> makeStateful(Setup setup,
                                                          std::unique_ptr<PocketTtsStatefulChunkGenerator> stateful);

    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;
    ~PocketTtsSession();

    // Starts the generation thread; called once, by the factory.
    void start();

    // The frames of every piece in order. Ends normally once the input is finished and drained
    // or after a cancellation, with the error of a failing chunk otherwise. A cancelled read
    // stops the session.
    PocketTtsSynthesizer::FrameStream& frames() { return frames_; }
    // The frame stream moved out, keeping `session` alive as long as it is read; the session's
    // own frames() is left empty.
    static PocketTtsSynthesizer::FrameStream handOverFrames(const std::shared_ptr<PocketTtsSession>& session);

    // Queues one piece (an utterance of its own) and returns at once; no effect once the input
    // is finished, the session cancelled or its generation ended.
    void enqueue(std::string text);
    // Closes the input: the queued pieces are still synthesised, then the frames end.
    void finish();
    // Stops generation, closes the input and waits for the generation thread; then no frame
    // follows and the frames have ended. Harmless when repeated.
    void cancel();

    std::int64_t maxTokensPerChunk() const { return setup_.maxTokensPerChunk; }
    std::int64_t voiceCachePosition() const { return setup_.voiceCachePosition; }

private:
    PocketTtsSession(Setup setup, std::optional<PlainPath> plain,
                     std::unique_ptr<PocketTtsStatefulChunkGenerator> stateful);

    // Cancels generation and closes the input, without waiting.
    void stop();
    // Takes up one piece on the generation thread; false once generation has ended.
    bool takePiece(const std::string& piece);
    PocketTtsSynthesizer::ChunkEnd generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, std::int64_t chunkIndex,
                                                 std::int64_t chunkCount);
    PocketTtsSynthesizer::ChunkEnd generatePlainChunk(const PocketTtsSynthesizer::TextChunk& chunk,
                                                      std::int64_t chunkIndex,
                                                      const PocketTtsSynthesizer::FrameSink& emit);

    // Set at construction; read-only afterwards.
    Setup setup_;
    std::optional<PlainPath> plain_;
    std::unique_ptr<PocketTtsStatefulChunkGenerator> stateful_;

    // Thread-safe on their own.
    platform::CancellationToken token_;
    std::shared_ptr<platform::dispatch::Channel<std::string>> text_ =
        std::make_shared<platform::dispatch::Channel<std::string>>();
    std::shared_ptr<PocketTtsSynthesizer::FrameChannel> frameChannel_ =
        std::make_shared<PocketTtsSynthesizer::FrameChannel>();
    PocketTtsSynthesizer::FrameStream frames_{frameChannel_};

    // Touched by the generation thread only.
    SeededRNG rng_;
    PocketTtsSynthesizer::MimiState mimiState_;
    std::int64_t utteranceIndex_ = 0;

    std::mutex threadMutex_;
    std::thread thread_; // guarded by threadMutex_
};

} // namespace norvox

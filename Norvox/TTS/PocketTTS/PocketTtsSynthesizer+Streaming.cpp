// Streaming synthesis: the set-up over the bound model store and the frame stream with its
// producer thread.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"
#include "platform/crypto/SecureRandom.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace norvox::PocketTtsSynthesizer {
namespace {

// The thread that runs one generator. Destroying it cancels the generation and waits for the
// thread, which stops at its next cancellation check.
class Producer {
public:
    // The thread's closure has its own token and its own shares of generator and channel, so it
    // never reaches back into this object.
    Producer(std::shared_ptr<StreamingGenerator> generator, std::shared_ptr<FrameChannel> frames)
        : thread_([generator = std::move(generator), frames = std::move(frames), token = token_] {
              generator->generate(*frames, token);
          }) {}
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;
    ~Producer() {
        // Cancelling must come first; otherwise the join would wait for the whole text to be
        // generated.
        token_.cancel();
        thread_.join();
    }

    const platform::CancellationToken& token() const { return token_; }

private:
    // Must stay declared before thread_. Members are initialised in declaration order, and the
    // thread's closure copies this token.
    platform::CancellationToken token_;
    std::thread thread_;
};

// Connects generator, channel and thread. The stream holds the producer, so once the last holder
// lets go of it, generation is cancelled and the thread joined.
FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto frames = std::make_shared<FrameChannel>();
    auto producer = std::make_shared<Producer>(std::move(generator), frames);
    // The handler captures the token, not the producer. The thread holds the channel, so a handler
    // that held the producer could keep alive the very object that has to join that thread.
    frames->onTermination([token = producer->token()] { token.cancel(); });
    return FrameStream(std::move(frames), std::move(producer));
}

// Set-up steps from the chunk plan on, for the placements with separate step models.
std::shared_ptr<StreamingGenerator> makeGenerator(const PocketTtsModelStore& store, std::string_view text,
                                                  const PocketTtsVoiceData& voice, const SynthesisOptions& options,
                                                  std::int64_t voicePosition, std::int64_t chunkLimit) {
    auto pipeline = loadStepPipeline(store);
    // The voice position is part of the plan because voice and text share one cache. The preferred
    // chunk size is capped by the limit, so a smaller limit lowers both.
    auto chunks =
        chunkTextWithMetadata(text, {pipeline.constants->tokenizer, chunkLimit, voicePosition, options.language},
                              std::min<std::int64_t>(chunkLimit, PocketTtsConstants::preferredTokensPerChunk));
    const SeededRNG rng(options.seed.value_or(secureSeed()));
    return std::make_shared<StreamingGenerator>(
        std::move(pipeline.constants), voice, std::move(chunks), std::move(pipeline.conditioning),
        std::move(pipeline.frameModels), std::move(pipeline.mimiState), rng, options.temperature, options.language);
}

} // namespace

// Single entry point to the bound store, so that a context without one fails with a clear error
// instead of a null dereference.
PocketTtsModelStore& requiredStore(const Context& context) {
    if (!context.modelStore()) {
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    }
    return *context.modelStore();
}

// Collects everything the separate step models need for conditioning, frame generation and Mimi
// decoding. Both plain sessions and streaming start from this bundle, which is moved apart by its
// receiver.
StepPipeline loadStepPipeline(const PocketTtsModelStore& store) {
    auto constants = store.constants();
    ConditioningModels conditioning;
    conditioning.condModel = store.condStep();
    auto step = store.flowlmStep();
    auto flow = store.flowDecoder();
    auto mimi = store.mimiDecoder();
    conditioning.condLayerKeys = store.condStepLayerKeys();
    conditioning.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // Windowed prefill needs both the model and its layer keys; with either one absent, rows go
    // one by one.
    conditioning.useCondPrefill = store.hasCondPrefill() && conditioning.condPrefillLayerKeys;
    conditioning.condPrefillModel = conditioning.useCondPrefill ? store.condPrefill() : conditioning.condModel;
    auto flowlmKeys = store.flowLMStepLayerKeys();
    auto mimiKeys = store.mimiDecoderKeys();
    const auto packFolder = store.repoDir();

    // Needs mimiKeys, so it has to run before they are moved into the frame models.
    auto mimiState = loadMimiInitialState(store.files(), packFolder, mimiKeys);
    // The BOS values are kept in two forms: an array for the bos_emb input of joined-cache steps,
    // and plain floats from which split-cache steps build their first sequence. Both are made
    // before `constants` is moved.
    auto bosEmb = createBosEmbedding(constants->bosEmbedding);
    auto bosEmbedding = constants->bosEmbedding;
    return {std::move(constants), std::move(conditioning),
            FrameModels{std::move(step), std::move(flow), std::move(mimi), std::move(flowlmKeys), std::move(mimiKeys),
                        std::move(bosEmb), std::move(bosEmbedding)},
            std::move(mimiState)};
}

// Draws a seed for requests that give none, so repeated runs differ. Copying the bytes avoids
// reading them through a misaligned or wrongly typed pointer.
std::uint64_t secureSeed() {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    platform::crypto::SecureRandom::fill(bytes);
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes.data(), bytes.size());
    return seed;
}

FrameStream synthesizeStreaming(const Context& context, std::string_view text, const std::string& voice,
                                const SynthesisOptions& options) {
    const auto voiceData = requiredStore(context).voiceData(voice);
    return synthesizeStreaming(context, text, voiceData, options);
}

// Plans the chunk limit from the voice's cache position, then chooses the route by placement: a
// state session fed with the whole text, or a generator on its own thread. Either way the caller
// gets a stream of frames.
FrameStream synthesizeStreaming(const Context& context, std::string_view text, const PocketTtsVoiceData& voice,
                                const SynthesisOptions& options) {
    auto& store = requiredStore(context);
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    const auto voicePosition = voiceCachePosition(voice);
    const auto chunkLimit = effectiveMaxTokensPerChunk(options.maxTokensPerChunk, voicePosition);
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        // The whole text is one piece of a state session, whose frames are the synthesis's.
        const auto session = makeStateSession(context, voice,
                                              {.temperature = options.temperature,
                                               .seed = options.seed,
                                               .maxTokensPerChunk = chunkLimit,
                                               .language = options.language});
        session->enqueue(std::string(text));
        // No further text will come, so the input is closed right after the only piece has been
        // queued.
        session->finish();
        return PocketTtsSession::handOverFrames(session);
    }
    return makeStream(makeGenerator(store, text, voice, options, voicePosition, chunkLimit));
}

} // namespace norvox::PocketTtsSynthesizer

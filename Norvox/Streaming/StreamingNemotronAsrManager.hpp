#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/Tokenizer.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Streaming/NemotronChunkSize.hpp"
#include "Norvox/Streaming/NemotronMelExtractor.hpp"
#include "Norvox/Streaming/NemotronStreamingConfig.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingModelLoadOptions.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvox {

// Live English recognition with the Nemotron 0.6B cache-aware streaming model: 16 kHz audio is
// decoded in whole chunks of 2240, 1120 or 560 ms; each chunk's mel frames follow the last mel
// frames of the chunk before, the encoder carries its own caches from chunk to chunk, and greedy
// RNN-T decoding (separate prediction and joint networks, or one fused network when the model
// folder has it) gives tokens on one continuous 80 ms frame grid counted from the last reset.
// Text reaches the caller through the partial callback after every chunk that produced tokens,
// through getPartialTranscript() and from finish(). The work of one chunk is in
// StreamingNemotronAsrManager+ChunkProcessing.cpp.
//
// A chunk's effects (encoder caches, mel cache, decoder state, tokens, timings, frame base) are
// kept only when the whole chunk succeeded, so a failed chunk stays pending and a later call
// decodes it once. Zero padding that finish() adds counts as stream time: audio after finish()
// continues the same stream, and its times continue after the padding, until reset().
//
// Thread safety: every operation may be called from any thread; the operations run one at a
// time under one lock (a model download runs outside it, its load step inside). The partial
// callback runs on the decoding thread inside that operation but without the lock that guards
// the transcript, so it may call displayName(), config(), mlConfiguration(),
// getPartialTranscript() and getTokenTimings(); it must not call any other operation.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    using LoadOptions = StreamingModelLoadOptions;

    // The models loaded from a folder; the encoder is the 8-bit one.
    static constexpr const char* encoderFile = "encoder/encoder_int8.mlmodelc";
    // Loaded when present; every decode step then uses it.
    static constexpr const char* fusedFile = "decoder_joint.mlmodelc";
    // The probe text of ASRError::encoderInstantiationFailed.
    static constexpr const char* zeroEncoderText =
        "Nemotron int8 encoder returned all-zero output on a load-time probe \xE2\x80\x94 the ANE program did not "
        "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure "
        "in issue #739; re-download or update the encoder model.";

    // Loads nothing and reads nothing. A null configuration means the CPU and the Neural Engine
    // with low-precision GPU accumulation allowed; no chunk size means 2240 ms. `hub`'s file system serves the
    // model folder checks and the metadata and must outlive the engine.
    explicit StreamingNemotronAsrManager(
        std::shared_ptr<platform::coreml::MLModelConfiguration> configuration = nullptr,
        std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt, const ModelHub& hub = ModelHub::standard());

    // "Nemotron 0.6B (" + config().chunkMs + "ms)".
    std::string displayName() const override;
    // The geometry in force: the built-in 2240 ms one until a metadata.json replaces it.
    NemotronStreamingConfig config() const;
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

    // Loads from one model folder: metadata.json (optional; a geometry the engine cannot run is
    // refused with ASRError::processingFailed naming the key), the mel front end, the encoder,
    // prediction and joint networks, the fused network when present (a fused network of an
    // earlier load is dropped otherwise), "tokenizer.json", fresh stream state, and a probe run
    // of the encoder: an encoder that gives only zeros throws
    // ASRError::encoderInstantiationFailed(zeroEncoderText). Models loaded before a failure stay.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Downloads what is missing into modelsRoot/<repository folder> and loads from there, with
    // the hub's one purge-and-retry on a failed load.
    void loadModels(const LoadOptions& options);
    void loadModels() override { loadModels(LoadOptions{}); }

    // Converts and appends; decodes nothing and needs no models. A conversion error appends nothing.
    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    // Needs the models, appends, then decodes every whole chunk. Always returns the empty string:
    // text reaches the caller through the callback and getPartialTranscript().
    std::string process(const platform::audio::PCMBuffer& buffer);
    // Decodes every whole chunk pending; a failed chunk is thrown and stays pending.
    void processBufferedAudio() override;
    // Decodes every whole chunk, then the rest zero-padded to a chunk; returns the transcript,
    // hands the timings over to finishWithTokenTimings() and empties the token lists. The stream
    // state stays. A failed chunk is thrown and stays pending.
    std::string finish() override;
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    // A new stream from 0 s: pending audio, tokens, timings, counters, caches, mel cache and
    // decoder state start over; models, configuration and callback stay. Never throws: a failure
    // to make the fresh state is logged.
    void reset() override;
    // reset(), then the models, the tokenizer and the stream state are released.
    void cleanup() override;

    // After each chunk that produced tokens, with the whole transcript since the last finish().
    void setPartialCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    // "" before a tokenizer is loaded.
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    // The operations below run with operationLock_ held.
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetLocked();
    void resetStates();
    bool encoderProducesNonZeroOutput() const;
    void requireDecoder() const;
    void decodeWholeChunks();
    // One chunk of exactly chunkSamples samples (StreamingNemotronAsrManager+ChunkProcessing.cpp).
    void processChunk(std::span<const float> samples);
    std::string transcriptLocked() const;

    const AppLogger logger_{"NemotronStreaming"};
    const AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    const ModelHub& hub_;

    // Held by every operation for its whole run.
    std::mutex operationLock_;
    // Guards the fields the const getters read; those are written only with both locks held, so
    // an operation holding operationLock_ reads them without this one.
    mutable std::mutex stateLock_;
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;

    // Everything below is guarded by operationLock_.
    std::optional<NemotronMelExtractor> melExtractor_;
    Model encoder_;
    Model decoder_;
    Model joint_;
    Model decoderJoint_;
    std::vector<float> audioBuffer_;
    std::int64_t absoluteFrameBase_ = 0; // encoder frames since the reset
    std::vector<TokenTiming> lastFinishTokenTimings_;
    Array cacheChannel_;
    Array cacheTime_;
    Array cacheLen_;
    Array melCache_;
    Array hState_;
    Array cState_;
    std::int32_t lastToken_ = 1024;
    TranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::vector<float> logitsScratch_; // converted logits of a non-contiguous or float16 joint output
};

} // namespace norvox

#pragma once

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/Tokenizer.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Streaming/RnntDecoder.hpp"
#include "Norvox/Streaming/StreamingAsrEouProvider.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingAsrRawTokenProvider.hpp"
#include "Norvox/Streaming/StreamingAsrTokenTimestampProvider.hpp"
#include "Norvox/Streaming/StreamingChunkSize.hpp"
#include "platform/core/CancellationToken.hpp"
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
#include <vector>

namespace norvox {

// Live English recognition with the end-of-utterance streaming model: a cache-aware encoder
// reads one window of mel frames with the caches the previous window left, the RNN-T decoder
// turns the window's first encoder frames into tokens, and a debounce confirms an end of
// utterance once the decoder has signalled one and no tokens followed for `eouDebounceMs`.
// Time is counted in 16 kHz samples from the start of the stream. The processing of one window
// and the end-of-utterance rule are in StreamingEouAsrManager+ChunkProcessing.cpp.
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// one lock (a model download runs outside it, its load step inside). The partial and
// end-of-utterance callbacks run on the calling thread inside the decoding operation, with the
// lock held: they must not block and must not call back into the engine.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    // How loadModels(const LoadOptions&) finds its models.
    struct LoadOptions {
        std::optional<std::filesystem::path> baseFolder; // none: defaultCacheDirectory()
        // Replaces the engine's configuration for this and every later load; none keeps it.
        std::shared_ptr<platform::coreml::MLModelConfiguration> configuration;
        ProgressHandler progressHandler;                                                // download progress; optional
        platform::CancellationToken cancellation = platform::CancellationToken::none(); // stops a download
    };

    // The rate of the audio the engine decodes (Hz).
    static constexpr std::int64_t sampleRate = 16000;
    // The longest silence injectSilence() appends at once (seconds).
    static constexpr double maxInjectedSilenceSeconds = 3600;

    // Loads nothing. A null configuration means the platform's defaults. `hub`'s file system serves the
    // model cache, the fused-model check and the debug dump, and must outlive the engine.
    StreamingEouAsrManager(std::shared_ptr<platform::coreml::MLModelConfiguration> configuration,
                           StreamingChunkSize chunkSize, int eouDebounceMs = 1280, bool debugFeatures = false,
                           const ModelHub& hub = ModelHub::standard());

    // "Parakeet EOU 120M (" + durationMs + "ms)": the ms320 engine reads 630ms.
    std::string displayName() const override;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration() const;
    bool eouDetected() const;
    int eouDebounceMs() const;
    // Takes effect at the next window.
    void setEouDebounceMs(int milliseconds);

    // <application support>/Norvox/Models/parakeet-eou-streaming. The model folder below it is
    // the repository's folder name, which repeats "parakeet-eou-streaming" before the size.
    static std::filesystem::path defaultCacheDirectory();

    // Loads the models and the vocabulary from a model folder; with NRVX_EOU_FUSED exactly "1"
    // (read now) and "decoder_joint_decision_fused.mlmodelc" present, the decoder runs the
    // fused model. Fresh caches, no pending audio afterwards. A failure leaves the models loaded
    // before it in place and creates no new decoder.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Downloads what is missing into baseFolder/<repository folder> and loads from there, with
    // the hub's one purge-and-retry on a failed load.
    void loadModels(const LoadOptions& options);
    void loadModels() override { loadModels(LoadOptions{}); }

    // Converts and appends; decodes nothing. A conversion error appends nothing.
    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    // Appends, then decodes every complete window. Always returns the empty string: the text
    // reaches the caller through the callbacks and getPartialTranscript().
    std::string process(const platform::audio::PCMBuffer& buffer);
    // Decodes every complete window of the pending audio, each followed by a move of the shift.
    void processBufferedAudio() override;
    // Appends seconds × 16000 (truncated) zero samples; throws std::invalid_argument for a
    // duration that is not finite, negative or above maxInjectedSilenceSeconds.
    void injectSilence(double seconds);
    // Decodes every complete window, then the rest, window by window, the last zero-padded; then
    // returns the transcript and empties the four accumulated lists (nothing else). Without a
    // tokenizer the transcript is empty. A failed window stays pending.
    std::string finish() override;
    // A new stream: pending audio, tokens, times, debug features, counters, the end-of-utterance
    // state, the caches and the decoder state start over; models and callbacks stay.
    void reset() override;
    // reset(), then the models, the vocabulary and the caches are released.
    void cleanup() override;

    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    // After each window that produced tokens, with the whole transcript.
    void setPartialCallback(TranscriptCallback callback);
    // When an end of utterance is confirmed, with the whole transcript.
    void setEouCallback(TranscriptCallback callback);
    std::string getPartialTranscript() const override;

    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    // Writes the collected mel features as pretty-printed JSON {"mel_features": [...], "count": n}.
    void saveDebugFeatures(const std::filesystem::path& file) const;

    // (baseFrame + f) × frameDurationMs for each chunk-local frame f, in order.
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame, std::span<const int> tokenFrames,
                                                              std::int64_t frameDurationMs);

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    // The operations below run with mutex_ held.
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetLocked();
    // Zero caches of the chunk size's shapes; throws the allocation error.
    void resetStates();
    void decodeCompleteWindows();
    // One window of exactly chunkSamples samples (StreamingEouAsrManager+ChunkProcessing.cpp).
    void processChunkAndDecode(std::span<const float> chunk);
    // Stores the encoder's cache outputs that are present, each checked against its cache.
    void storeCacheOutputs(const platform::coreml::MLFeatureProvider& output);
    void applyEouRule(bool decodedTokens, bool signal);
    std::string transcriptLocked() const;

    const AppLogger logger_{"StreamingEOU"};
    const AudioConverter audioConverter_;
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const ModelHub& hub_;

    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration_;
    AudioMelSpectrogram melProcessor_;
    std::int64_t processedChunks_ = 0;
    Model streamingEncoder_;
    Model decoder_;
    Model joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TranscriptCallback eouCallback_;
    TranscriptCallback partialCallback_;
    int eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_; // stream sample where the pending run began
    std::int64_t totalSamplesProcessed_ = 0;
    std::vector<float> debugFeatureBuffer_;
    Array preCache_;
    Array cacheLastChannel_;
    Array cacheLastTime_;
    Array cacheLastChannelLen_;
};

} // namespace norvox

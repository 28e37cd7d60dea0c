#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/ASR/Common/WordTiming.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/UnifiedEncoderPrecision.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingModelLoadOptions.hpp"
#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"
#include "Norvox/Streaming/UnifiedModelSet.hpp"
#include "Norvox/Streaming/UnifiedRnntDecoder.hpp"
#include "Norvox/Streaming/UnifiedStreamingWindower.hpp"
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "Norvox/Vocabulary/SegmentRescorer.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// Live English recognition with the Parakeet Unified 0.6B models at a fixed latency: the
// full-context encoder is re-run on a sliding window of left context, chunk and right context,
// and each window decodes only the encoder frames no earlier window decoded and that no longer
// lie in its right context, so every frame of the stream is decoded exactly once and text lags
// the audio by (chunk + right) frames of 80 ms. With vocabulary boosting, tokens wait in an
// uncommitted segment until about 15 s of audio have gathered (or the stream finishes); the
// segment up to its last word start is then rescored against its own audio and committed.
// Times are seconds since the last reset. Only the audio future windows can still need is kept.
// A window whose encoder or decoder fails is consumed, with the error reported; audio appended
// after finish() waits for reset().
//
// Thread safety: every operation may be called from any thread; the operations run one at a
// time under one lock (a model download runs outside it, its load step inside). The partial
// callback runs inside the operation that produced the text, without the lock that guards the
// transcript, so it may call displayName() and getPartialTranscript(); it must not call any
// other operation.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    using LoadOptions = StreamingModelLoadOptions;

    // Audio that makes a boosting segment due (s), and audio kept before its first token (s).
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // Loads nothing. A null configuration means the CPU and the Neural Engine with low-precision
    // GPU accumulation allowed. `config` is checked at load (UnifiedConfig::validate()). The
    // models are fetched through `hub` and read from its file system; it must outlive the engine.
    StreamingUnifiedAsrManager(std::shared_ptr<platform::coreml::MLModelConfiguration> configuration,
                               UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision,
                               const ModelHub& hub = ModelHub::standard());

    // "Parakeet Unified 0.6B (" + latencyMs + "ms)".
    std::string displayName() const override;
    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration() const;
    // The models in use, each with the configuration it was loaded with; null before a load.
    std::shared_ptr<const UnifiedModelSet> models() const;

    // Loads the window's encoder, the decoder, the joint decision and "vocab.json" from one
    // folder. A configuration UnifiedConfig::validate() refuses is thrown first; a failed load
    // keeps the models of the last good one.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Refuses a configuration UnifiedConfig::validate() refuses before any download; then
    // downloads what is missing into modelsRoot/parakeet-unified-en-0.6b and loads from there,
    // with the hub's one purge-and-retry on a failed load.
    void loadModels(const LoadOptions& options);
    void loadModels() override { loadModels(LoadOptions{}); }

    // Builds a rescoring session (the ITN preset without a configuration) and turns boosting on;
    // a failure is thrown and changes nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Turns boosting on with a rescorer: the text so far becomes committed text, later tokens
    // wait in segments. It stays on for the engine's life.
    void setVocabularyBoosting(std::shared_ptr<const SegmentRescorer> rescorer);

    // Converts and appends (also to the boosting audio); decodes nothing. A conversion error
    // appends nothing.
    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    // Processes every window the audio allows, then a boosting segment when one is due.
    void processBufferedAudio() override;
    // Processes the rest of the stream, the last window without right context, commits every
    // boosting segment and returns the transcript. Again without reset(): the same transcript.
    std::string finish() override;
    // Back to stream position 0; models, configuration, boosting and callback stay. The
    // decoder's state error (after everything else was cleared) is thrown.
    void reset() override;
    // reset() (its error ignored), then the models, decoder and mel front end are released.
    void cleanup() override;

    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    // The token timings not handed out yet, emptied; consumeWordTimings() takes them as words.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    // Samples kept for future windows, and for rescoring (diagnostics and benchmarks).
    std::size_t bufferedSampleCount() const;
    std::size_t vocabAudioSampleCount() const;

private:
    using Plan = UnifiedStreamingWindower::Plan;

    // The operations below run with operationLock_ held.
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetLocked();
    void requireModels() const;
    void processWindows(bool isFinal);
    void processWindow(const Plan& plan);
    void appendEmission(const UnifiedRnntDecoder::Emission& emission);
    std::string currentTranscript() const;
    void publishTranscript();
    void maybeRescoreSegment(bool force);
    void dropVocabAudio(std::int64_t count);
    void trimSamples();
    void notify() const;
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

    const AppLogger logger_{"UnifiedStreaming"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const ModelHub& hub_;

    // Held by every operation for its whole run.
    mutable std::mutex operationLock_;
    // Guards what the getters read; written only with both locks held.
    mutable std::mutex stateLock_;
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration_;
    std::shared_ptr<const UnifiedModelSet> models_;
    std::string publishedTranscript_; // currentTranscript() after the last change

    // Everything below is guarded by operationLock_.
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::vector<float> samples_;          // samples future windows may still need
    std::int64_t samplesGlobalStart_ = 0; // stream index of samples_[0]
    UnifiedStreamingWindower windower_;
    std::vector<int> accumulatedTokenIds_;
    std::string transcriptCache_; // text since the reset, without boosting
    std::vector<TokenTiming> pendingTokenTimings_;
    TranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<const SegmentRescorer> vocabularyBoosting_;
    std::string rescoredTranscript_;        // committed text while boosting
    std::vector<TokenTiming> vocabTimings_; // the uncommitted segment while boosting
    std::vector<float> vocabAudio_;         // audio kept for rescoring while boosting
    std::int64_t vocabAudioGlobalStart_ = 0;
};

} // namespace norvox

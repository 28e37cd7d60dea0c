#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/ChunkToken.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/UnifiedEncoderPrecision.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingModelLoadOptions.hpp"
#include "Norvox/Streaming/UnifiedBatchLayout.hpp"
#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"
#include "Norvox/Streaming/UnifiedModelSet.hpp"
#include "Norvox/Streaming/UnifiedRnntDecoder.hpp"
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
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Whole-recording English recognition with the Parakeet Unified 0.6B offline encoder: 16 kHz
// audio in windows of 15 s (whole 80 ms frames) overlapping by 2 s, one encoder run per window
// on a full 15 s buffer, every valid frame decoded from a fresh decoder state, the windows'
// token streams merged at their seams, then the text, optionally with token timings and
// optionally rescored against a custom vocabulary. As a streaming engine it only collects the
// audio and transcribes it all at finish().
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// one lock (a model download runs outside it, its load step inside). The partial callback runs
// at the end of finish() without the lock that guards the transcript, so it may call
// displayName() and getPartialTranscript(); it must not call any other operation.
class UnifiedAsrManager final : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    using LoadOptions = StreamingModelLoadOptions;

    // Loads nothing. A null configuration means the CPU and the Neural Engine with low-precision
    // GPU accumulation allowed. `config` is checked at load (UnifiedConfig::validate()). The
    // models are fetched through `hub` and read from its file system; it must outlive the engine.
    UnifiedAsrManager(std::shared_ptr<platform::coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision, const ModelHub& hub = ModelHub::standard());

    std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration() const;
    // The models in use, each with the configuration it was loaded with; null before a load.
    std::shared_ptr<const UnifiedModelSet> models() const;

    // Loads the offline encoder, the decoder, the joint decision and "vocab.json" from one
    // folder. A configuration UnifiedConfig::validate() refuses is thrown first; a failed load
    // keeps the models of the last good one.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Refuses a configuration UnifiedConfig::validate() refuses before any download; then
    // downloads what is missing into modelsRoot/parakeet-unified-en-0.6b and loads from there.
    void loadModels(const LoadOptions& options);
    void loadModels() override { loadModels(LoadOptions{}); }

    // Builds a rescoring session (the ITN preset without a configuration); a failure keeps the
    // previous one.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Rescores every transcription with this rescorer from now on.
    void setVocabularyBoosting(std::shared_ptr<const SegmentRescorer> rescorer);

    // The text of a whole 16 kHz mono recording (rescored when boosting is set).
    std::string transcribe(std::span<const float> samples);
    std::string transcribe(const platform::audio::PCMBuffer& buffer);
    // The text and the token timings (the timings are never rescored).
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

    // Timings of a merged token stream: pieces known to the vocabulary only, start
    // secondsPerFrame × timestamp, end one frame later, pulled back to the next start when they
    // overlap (never before their own start); the last cut at the clip's end, never before its start.
    static std::vector<TokenTiming> tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                 const TokenVocabulary& vocabulary, std::optional<double> clipDuration);

    // Collects the audio; decodes nothing.
    void appendAudio(const platform::audio::PCMBuffer& buffer) override;
    // Does nothing: the audio is transcribed at finish().
    void processBufferedAudio() override {}
    // Transcribes the collected audio; on success empties it, keeps the text for
    // getPartialTranscript() and hands it to the callback. A failure keeps the audio.
    std::string finish() override;
    // Empties the collected audio and the last text, and resets the decoder.
    void reset() override;
    // reset() (its error ignored), then the models are released; boosting, callback and
    // configuration stay.
    void cleanup() override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    // The text of the last successful finish().
    std::string getPartialTranscript() const override;

private:
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetLocked();
    std::vector<ChunkToken> decodedTokens(std::span<const float> samples);
    std::vector<ChunkToken> transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                             std::int64_t chunkEnd);
    std::string textOf(const std::vector<ChunkToken>& tokens) const;
    std::string transcribeLocked(std::span<const float> samples);

    const AppLogger logger_{"UnifiedOffline"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const ModelHub& hub_;
    const UnifiedBatchLayout layout_;

    // Held by every operation for its whole run.
    mutable std::mutex operationLock_;
    // Guards what the getters read; written only with both locks held.
    mutable std::mutex stateLock_;
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration_;
    std::shared_ptr<const UnifiedModelSet> models_;
    std::string lastTranscript_;

    // Everything below is guarded by operationLock_.
    TokenVocabulary vocabulary_; // the tokenizer's pieces by id
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::vector<float> bufferedSamples_;
    TranscriptCallback partialCallback_;
    std::shared_ptr<const SegmentRescorer> vocabularyBoosting_;
};

} // namespace norvox

#pragma once

#include "Norvox/ASR/Common/ASRResult.hpp"
#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/ASRConfig.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/ASR/TDT/InferenceLengthPolicy.hpp"
#include "Norvox/ASR/TDT/TdtDecoderState.hpp"
#include "Norvox/ASR/TDT/TdtHypothesis.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "Norvox/Foundation/Language.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ProgressEmitter.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The offline TDT recognizer: one installed model bundle with its vocabulary, the recognition
// settings, an audio converter and a progress emitter, and the entry points that transcribe
// samples, buffers and files (one 15 s window directly, longer audio on the long-audio road).
//
// Thread safety: every operation may be called from any thread, and calls may overlap. The
// installed bundle, vocabulary and punctuation ids are one immutable snapshot, replaced under a
// short lock by loadModels() and cleanup(); each step of a call (availability check, inference
// pass, token routines) takes the snapshot current at its start, and a call keeps all of its
// working state (windows, arrays, decoder) on its own stack, so no lock is held while a model
// runs and the long-audio road may decode windows on this same manager. A bundle swapped while
// a call runs is seen from that call's next step on (a swap to none fails it as not
// initialized). The decoder state passed to a call belongs to the caller during the call.
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    // What one inference pass needs besides the window and the decoder state.
    struct InferenceArguments {
        std::optional<std::int64_t> originalLength = std::nullopt;    // real samples; none: all
        std::optional<std::int64_t> actualAudioFrames = std::nullopt; // frames of real audio; none: computed
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = false;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language = std::nullopt;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame = std::nullopt;
        std::optional<std::int64_t> initialTimeIndexOverride = std::nullopt;
        platform::CancellationToken cancellation = platform::CancellationToken::none();
    };
    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };
    struct FrameAlignedAudio {
        std::vector<float> samples;
        std::int64_t frameAlignedLength = 0;
    };
    struct DeduplicatedTokens {
        std::vector<int> deduped;
        std::int64_t removedCount = 0;
    };
    // One window of a stream transcribed window by window, after seam handling.
    struct ChunkTranscription {
        std::vector<int> tokens;
        std::vector<std::int64_t> timestamps; // encoder frames from the window's start
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokens = 0; // trailing earlier tokens the caller removes
    };
    // A word of a window seam: its comparable core and the frame of its first piece.
    struct SeamWord {
        std::string core;
        std::int64_t frame = 0;
    };
    // The two sides of a window seam, as parallel lists of ids, global frames and pieces.
    struct WindowSeam {
        std::vector<int> previousTokens;
        std::vector<std::int64_t> previousTimestamps;
        std::vector<std::string> previousPieces;
        std::size_t trailingWordStart = 0; // start of the previous window's last word
        std::vector<int> currentTokens;
        std::vector<std::int64_t> currentTimestamps;
        std::vector<std::string> currentPieces;
        std::vector<std::string> suppressedPieces; // decoded before the emission threshold
        std::vector<std::int64_t> suppressedTimestamps;
        std::int64_t jitterFrames = 5;
        std::int64_t frameTolerance = 10;
    };
    struct SeamReconciliation {
        std::int64_t droppedPrevious = 0; // 0, or the whole trailing word of the previous window
        std::int64_t droppedCurrent = 0;  // leading tokens of the new window to discard
    };

    // A manager over `models` (none: nothing installed yet). Prewarms the shared array cache with
    // the window, length and two-layer state shapes and opens a progress session.
    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultValue(),
                                              std::optional<AsrModels> models = std::nullopt);
    virtual ~AsrManager() = default;
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    bool isAvailable() const;
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    std::optional<AsrModels> asrModels() const;
    // The setting when forced; otherwise false for v3, redux, ultra and fennic2, else true.
    bool melChunkContext() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency(); }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration(); }
    bool seamGapRepair() const { return config_.seamGapRepair(); }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds(); }
    // Options with no output backings, made on first use and shared by every inference.
    const platform::coreml::MLPredictionOptions& predictionOptions() const;
    TokenVocabulary vocabulary() const;
    TokenIdSet punctuationTokenIds() const;

    // A manager with the same settings over the same loaded models; none without a bundle.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    // The open progress session's stream, or a new session's (first value 0.0).
    std::shared_ptr<ProgressEmitter::Stream> transcriptionProgressStream();

    // Installs a bundle, replacing any earlier one.
    void loadModels(AsrModels models);
    // Empties the shared array cache; nothing else changes.
    void reset();
    // Uninstalls the bundle (vocabulary and punctuation ids stay) and empties the array cache.
    void cleanup();

    // 16 kHz mono samples. At most 240000 samples are one window decoded from `decoderState`
    // (which then holds the state the window left); longer audio takes the long-audio road.
    // Throws ASRError (notInitialized, invalidAudioData, processingFailed), CancellationError,
    // and model errors.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // A buffer, converted to 16 kHz mono first (AudioConverterError on failure).
    ASRResult transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // A file: read whole, or, with streaming enabled and an estimate above the streaming
    // threshold, through a disk-backed source. A header without a usable rate is invalid audio.
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // A file converted into a memory-mapped temporary file (deleted afterwards) and transcribed
    // on the long-audio road; the decoder state is neither read nor changed.
    ASRResult
    transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const platform::CancellationToken& cancellation = platform::CancellationToken::none());

    // One window of a stream that the caller transcribes window by window: `previousTokens`
    // (with their global frames) were accepted from earlier windows and `globalFrameOffset` is
    // the window's first frame. With earlier frames the decode restarts from a fresh state,
    // which replaces `decoderState` only when the call succeeds.
    ChunkTranscription
    transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                    const std::vector<int>& previousTokens,
                    const std::optional<std::vector<std::int64_t>>& previousTokenTimestamps,
                    std::int64_t globalFrameOffset, bool isLastChunk, std::optional<Language> language,
                    const platform::CancellationToken& cancellation = platform::CancellationToken::none());

    // Window-seam reconciliation on SentencePiece pieces.
    // The joined pieces, lower-cased, without leading and trailing white space and punctuation.
    static std::string wordCore(const std::vector<std::string>& pieces);
    // After one leading marker and white space, the piece is punctuation only.
    static bool isPunctuationPiece(std::string_view piece);
    // A word starts at pieces[index] (which must exist).
    static bool startsWordPiece(const std::vector<std::string>& pieces, std::size_t index);
    // The index just past the word that starts at `from`.
    static std::size_t wordExtent(const std::vector<std::string>& pieces, std::size_t from);
    // The words among the first `limit` pieces.
    static std::vector<SeamWord> words(const std::vector<std::string>& pieces,
                                       const std::vector<std::int64_t>& timestamps, std::size_t limit);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    // The last marker piece's index; none when there is none or it is the first piece.
    static std::optional<std::size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    // How many trailing previous and leading current tokens the seam drops.
    static SeamReconciliation reconcileFinalWindowSeam(const WindowSeam& seam);

    // The single-window road behind the sample entry point.
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, const platform::CancellationToken& cancellation);

    // One inference pass over a window under a length policy, decoding from `decoderState`.
    InferenceResult runInference(std::span<const float> samples, const InferenceArguments& arguments,
                                 InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState) const;
    // One pass with the empty policy inside the empty-decode recovery.
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, const InferenceArguments& arguments,
                                                  TdtDecoderState& decoderState) const;
    // The preprocessor input: "audio_signal" [1, N] (from the shared array cache) and
    // "audio_length" [1] (the actual length, or N). A seam for tests.
    virtual std::shared_ptr<const platform::coreml::MLFeatureProvider>
    preparePreprocessorInput(std::span<const float> samples, std::optional<std::int64_t> actualLength) const;
    // Pads a window to whole encoder frames when allowed and the result fits 240000 samples.
    static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

    // Empty-decode recovery.
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);
    static std::shared_ptr<const platform::coreml::MLFeatureProvider>
    declaringFullMelLength(const std::shared_ptr<const platform::coreml::MLFeatureProvider>& provider);
    static const std::array<InferenceLengthPolicy, 5>& emptyDecodeRecoveryPolicies();

    // Token routines.
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                const std::vector<std::int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<std::int64_t>& tokenDurations) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                    std::int64_t maxOverlap,
                                                    const std::vector<std::int64_t>* previousTimestamps,
                                                    const std::vector<std::int64_t>* currentTimestamps,
                                                    std::int64_t frameTolerance,
                                                    const TokenIdSet* punctuationTokens) const;

protected:
    AsrManager(ASRConfig config, std::optional<AsrModels> models);

private:
    // The installed bundle and what is derived from it; replaced whole, never changed.
    struct Installed {
        std::optional<AsrModels> asrModels;
        TokenVocabulary vocabulary;
        TokenIdSet punctuationTokenIds = ASRConstants::defaultPunctuationTokenIds();
    };

    std::shared_ptr<const Installed> installed() const;
    void install(AsrModels models);
    // The decode under the empty-decode recovery: the first pass on the caller's state, then
    // retries under the recovery policies from a snapshot of it.
    InferenceResult decodeWithRecovery(std::span<const float> samples, std::int64_t actualLength,
                                       const InferenceArguments& arguments, TdtDecoderState& decoderState) const;
    // The long-audio road for more than one window of samples.
    ASRResult transcribeLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                  std::chrono::steady_clock::time_point startTime, std::optional<Language> language,
                                  const platform::CancellationToken& cancellation);
    // Runs `work` inside a progress session when `longAudio`: the session ends with 1.0 on
    // success and with the error on failure.
    template <class Work> ASRResult withProgressSession(bool longAudio, Work work);

    AppLogger logger_;
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;

    mutable std::mutex lock_;
    std::shared_ptr<const Installed> installed_; // guarded by lock_

    mutable std::once_flag predictionOptionsOnce_;
    mutable std::unique_ptr<platform::coreml::MLPredictionOptions> predictionOptions_;
};

} // namespace norvox

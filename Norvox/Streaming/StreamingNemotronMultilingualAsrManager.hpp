#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Streaming/NemotronMelExtractor.hpp"
#include "Norvox/Streaming/NemotronMultilingualStreamingConfig.hpp"
#include "Norvox/Streaming/NemotronMultilingualTokenizer.hpp"
#include "Norvox/Streaming/NemotronVocabularyBias.hpp"
#include "Norvox/Streaming/SharedNemotronMultilingualModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/MLState.hpp"
#include "platform/dispatch/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvox {

// Live recognition in many languages with the multilingual cache-aware streaming Nemotron
// model: a cache-aware encoder that takes a language prompt id, an RNN-T decoder whose
// vocabulary carries language-tag tokens ("<fr>"), and fused and batched decoder/joint variants.
// Its operations are spread over the sources named after this file: +State (construction, the
// fresh stream, the forced prefix), +ModelSupport (bundle lookup, compute units, prediction
// options, warm-up), +SupportRoutines (the energy-gate settings, the mel-cache and step
// routines), +Vocabulary (the custom-vocabulary bias and the token choice), +Loading (a private
// variant folder), +Shared (one model set shared by many managers, and the variant download),
// +FrameDecoding, +SpeculativeDecoding and +TokenTiming (the decoders of one chunk),
// +ChunkProcessing (one chunk through gate, encoder and decoder, with the next chunk's encoder
// run prepared on a worker thread meanwhile), +BlankRescue (loud spans left without a word are
// decoded again) and +Session (audio intake, language controls, finishing and resetting).
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// one lock. The next-chunk prefetch runs on a worker thread with copies of what it needs and
// never takes the lock; the chunk waits for it before returning. The partial callback runs on
// the calling thread once the operation that decoded the chunks has released the lock, with the
// text of each of its chunks that emitted tokens, in order; so it may call any operation of the
// manager. (Operations racing on two threads deliver their texts independently.) A callback that
// throws ends that operation with its error, and the chunks stay decoded. The static routines
// touch only their arguments and may run on any thread at once.
class StreamingNemotronMultilingualAsrManager {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Model = std::shared_ptr<const platform::coreml::MLModel>;
    using Options = std::shared_ptr<platform::coreml::MLPredictionOptions>;
    using PartialCallback = std::function<void(const std::string&)>; // callable from any thread

    // The loaded models (each may be absent) and the frame window of the batched joint.
    struct Models {
        Model encoder;                           // cache-aware streaming encoder; required to stream
        Model decoder;                           // bare prediction network
        Model joint;                             // bare joint network
        Model decoderJoint;                      // fused decoder and joint giving "logits" (B1)
        Model decoderJointArgmax;                // fused decoder and joint giving the chosen token (B2)
        Model decoderJointNoEncProj;             // fused decoder and joint fed with "encoder_proj" (B3+B1)
        Model jointNoEncProjBatched;             // joint over K projected frames at once
        std::int64_t jointNoEncProjBatchedK = 8; // K, at least 1
    };
    // The prediction options of each model, with preallocated outputs; absent with their model.
    struct PredictionOptionsSet {
        Options encoder;
        Options decoder;
        Options joint;
        Options decoderJoint;
        Options decoderJointArgmax;
        Options decoderJointNoEncProj;
        Options jointNoEncProjBatched;
    };
    // The state one stream carries from chunk to chunk.
    struct StreamState {
        Array cacheChannel;                                      // encoder channel cache, float32 (cache-tensor path)
        Array cacheTime;                                         // encoder time cache, float32
        Array cacheLen;                                          // encoder cache length, int32 [1]
        std::shared_ptr<platform::coreml::MLState> encoderState; // a stateful encoder's state
        Array melCache;                                          // last preEncodeCache mel frames of the previous chunk
        Array hState;                   // decoder hidden state, float32 [decoderLayers, 1, decoderHidden]
        Array cState;                   // decoder cell state, same shape
        std::int32_t lastToken = 13087; // token fed to the decoder next; the blank at stream start
    };
    // The next chunk's results, computed ahead while the current chunk decodes.
    struct Prefetched {
        Array mel;
        Array encoded;
        Array encoderProj;
        Array cacheChannel;
        Array cacheTime;
        Array cacheLen;
    };
    // Arrays made once and reused by every decode step.
    struct StepBuffers {
        Array encoderStepBuf;       // float32 [1, encoderDim, 1]
        Array encoderProjStepBuf;   // float32 [1, 1, 640]
        Array encProjBatchReusable; // float32 [1, K, 640]
        Array tokenInputBuf;        // int32 [1, 1]
        Array tokenLenBuf;          // int32 [1], holding 1
    };
    // Counters and timings, cumulative since construction unless said otherwise.
    struct Counters {
        std::uint64_t prepNanos = 0;              // preparing chunks, ns
        std::uint64_t encNanos = 0;               // in the encoder, ns
        std::uint64_t decNanos = 0;               // decoding, ns
        std::int64_t chunkCount = 0;              // chunks entered into processing
        std::int64_t vadSkipCount = 0;            // chunks skipped by the energy gate
        std::int64_t specWindowsTotal = 0;        // speculative windows run
        std::int64_t specWindowsAllBlank = 0;     // speculative windows found all blank
        std::int64_t specWindowsHitNonBlank = 0;  // speculative windows with a non-blank frame
        std::int64_t vadConsecutiveLowChunks = 0; // current run of quiet chunks
        std::int64_t detectedBlankSpanCount = 0; // spans with speech but no lexical token (since the last fresh stream)
        std::int64_t blankRescueCount = 0;       // spans decoded again (since the last fresh stream)
    };
    // The blank-span rescue bookkeeping.
    struct RescueState {
        std::int64_t rescueFrameCursor = 0;         // frame position reached by span tracking
        bool rescueSpanOpen = false;                // a span is open
        std::int64_t rescueSpanStartFrame = 0;      // first frame of the open span
        std::int64_t rescueSpanLastSpeechFrame = 0; // last loud frame of the open span
        std::int64_t rescueSpanSpeechWindows = 0;   // loud windows in the open span
        std::int64_t rescueSpanPreRollFrames = 0;   // pre-roll frames in front of the span
        std::int64_t rescueSilentWindowRun = 0;     // quiet windows since the last loud one
        std::vector<float> rescueSpanAudio;         // audio of the open span
        bool rescueSpanOverflowed = false;          // the span's audio passed its cap
        std::vector<float> rescuePreRollTail;       // latest audio held as pre-roll
        bool inBlankRescue = false;                 // a rescue decode is running
    };
    // The language choice and what the stream showed.
    struct LanguageState {
        std::int32_t currentPromptId = 101;               // prompt id given to the encoder
        std::optional<std::string> currentLanguageCode;   // chosen by the caller; none: automatic
        bool useForcedPrefix = false;                     // seed the decoder with the language tag
        std::optional<std::string> firstDetectedLanguage; // first language the stream showed
    };
    // What the current utterance produced.
    struct Output {
        std::vector<std::int64_t> accumulatedTokenIds;    // emitted ids, tags included
        std::vector<TokenTiming> accumulatedTokenTimings; // one per emitted id that is not a tag
        std::int64_t absoluteFrameBase = 0;               // 80 ms frame index of the next chunk's first frame
        std::int64_t processedChunks = 0;                 // chunks decoded since the last reset
    };

    // Loads nothing. A null configuration means a new one with the CPU and the Neural Engine and
    // low-precision accumulation on the GPU allowed. `hub`'s file system serves the bundle lookups and must
    // outlive the manager.
    // `clock` times the chunk stages (prepNanos, encNanos, decNanos) and must outlive the manager.
    explicit StreamingNemotronMultilingualAsrManager(
        std::shared_ptr<platform::coreml::MLModelConfiguration> configuration = nullptr,
        const ModelHub& hub = ModelHub::standard(),
        const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // The configuration in force (the built-in one until a model set is installed).
    NemotronMultilingualStreamingConfig config() const;
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool append);
    Counters counters() const { return guarded(counters_); }

    // Copies of the state groups, for diagnostics and tests (arrays and models by reference).
    Models models() const { return guarded(models_); }
    PredictionOptionsSet predictionOptions() const { return guarded(options_); }
    StreamState streamState() const { return guarded(stream_); }
    Prefetched prefetched() const { return guarded(prefetched_); }
    StepBuffers stepBuffers() const { return guarded(buffers_); }
    RescueState rescueState() const { return guarded(rescue_); }
    LanguageState languageState() const { return guarded(language_); }
    Output output() const { return guarded(output_); }
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer() const;
    bool hasMelExtractors() const;

    // Session (+Session). Audio is 16 kHz mono after conversion; a chunk is chunkMelFrames × 160
    // samples. Before models are loaded (a mel front end, the encoder and a decode path),
    // process and finish throw ASRError::notInitialized.

    // Converts and keeps the samples; decodes nothing.
    void appendAudio(const platform::audio::PCMBuffer& buffer);
    // Converts, then process(samples).
    std::string process(const platform::audio::PCMBuffer& buffer);
    // Keeps the samples and decodes every whole chunk, each with the following chunk as the
    // prefetch hint when it is already there. Always "": the text comes through the partial
    // callback and getPartialTranscript(). A failed chunk stays pending for the next call; a
    // chunk whose blank-span rescue fails is thrown for, but stays decoded and consumed.
    std::string process(std::span<const float> samples);
    // Ends the utterance: decodes every whole pending chunk, then the rest padded with zeros,
    // closes an open rescue span, and returns the utterance's text (tidied when
    // appendTerminalPunctuation is set). The stream itself goes on.
    std::string finish();
    struct FinishedUtterance {
        std::string text;
        std::vector<TokenTiming> timings;
    };
    FinishedUtterance finishWithTokenTimings();
    // A new stream on the same models; a failure to make the fresh state is logged.
    void reset();
    // reset(), then the front ends, the encoder, the bare decoder and joint, the tokenizer, the
    // caches and the decoder state are released.
    void cleanup();
    void setPartialCallback(PartialCallback callback);
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    struct DecodeStats {
        std::int64_t tokenCount = 0;                 // ids of the last utterance, tags included
        std::optional<std::string> detectedLanguage; // the stream's first language
        std::int64_t processedChunks = 0;            // chunks decoded by then
    };
    DecodeStats lastDecodeStats() const;
    // Trims, upper-cases the first character and ends the text with "." (or "。" for a language
    // code starting "zh" or "ja") unless it ends in terminal punctuation; blank text unchanged.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // Language controls (+Session). setLanguage: the prompt id of the code (the default one for
    // none) applies from the next encoded chunk; with the forced prefix on, the decoder is
    // seeded again. A failed seeding is logged, not thrown.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Throws ASRError::processingFailed for a value outside 32 bits, changing nothing.
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;

    // Loads a variant folder ("metadata.json", "tokenizer.json", the encoder and whichever
    // decoder and joint bundles are there, compiled or as packages), honouring the NORVOX_*_CU
    // compute-unit variables; rebuilds the vocabulary bias, starts a fresh stream and warms the
    // models up. Nothing of an earlier load survives: every model, its options, the encoder
    // state and K are replaced. A configuration that cannot stream is refused
    // (ASRError::processingFailed naming the key); any failure leaves the earlier models.
    void loadModels(const std::filesystem::path& directory);
    // Takes over a shared set: its configuration and models, a fresh stream and buffers of this
    // manager's own. The same refusals as loadModels.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    std::optional<std::filesystem::path> modelDirectory() const;

    // Loads a variant folder once for many managers: the encoder, one fused decoder (argmax,
    // then noencproj, then decoder_joint), the bare pair and the batched joint (with
    // NORVOX_JOINT_BATCHED_CU), compiled bundles before packages. A set without a decode path,
    // or with the batched joint but not the bare pair, is refused. A null configuration means
    // the engine's default (CPU and Neural Engine, low-precision GPU accumulation).
    static SharedNemotronMultilingualModels
    preloadShared(const std::filesystem::path& directory,
                  std::shared_ptr<platform::coreml::MLModelConfiguration> configuration = nullptr,
                  const ModelHub& hub = ModelHub::standard());
    // The variant folder <root>/nemotron-multilingual/<family>/<chunkMs>ms, downloaded from the
    // hub (packages skipped) unless a complete copy is cached: "metadata.json",
    // "tokenizer.json" and an encoder present and no bundle holding a ".partial" item. A cached
    // tokenizer with a second "<blank>" is fetched again; when that fails the old one is kept.
    // `modelsRoot` none: the package's models folder. chunkMs must be 1 to 10^6 (else
    // ASRError::processingFailed).
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                                 const ProgressHandler& progressHandler = {},
                                                 const ModelHub& hub = ModelHub::standard());
    static SharedNemotronMultilingualModels
    downloadAndPreloadShared(const std::string& languageCode, std::int64_t chunkMs,
                             const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                             std::shared_ptr<platform::coreml::MLModelConfiguration> configuration = nullptr,
                             const ProgressHandler& progressHandler = {}, const ModelHub& hub = ModelHub::standard());
    // "latin" for codes starting (case-insensitively) with en, es, fr, it, pt or de; else "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    // Whether tokenizer.json holds "<blank>" under a decimal id other than the metadata's blank
    // index. Anything unreadable or malformed gives false.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath,
                                              platform::files::FileSystem& files);
    // The same over the two files' texts.
    static bool tokenizerTextHasCorruptBlankEntry(std::string_view tokenizerJson, std::string_view metadataJson);

    // Custom vocabulary (+Vocabulary). Replaces the terms and rebuilds the bias (none for an
    // empty list or before a tokenizer is loaded).
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    bool hasVocabularyBias() const;
    // Whether a bias is active and a logits-giving step model (decoder_joint, or decoder and
    // joint) is loaded, so the argmax-only step model is passed over.
    bool vocabularyBiasPrefersLogits() const;
    // The token of one logits output (float32 or float16, any layout): the argmax (lowest id of
    // equal maxima), unless a bias candidate's boosted logit beats it strictly. A bias flip is
    // written to standard error while NORVOX_BIAS_LOG asks for it.
    std::int64_t selectToken(const platform::coreml::MLMultiArray& logits);
    // NORVOX_BIAS_LOG, read once per process: set, not empty, not "0" and not "false" in any case.
    static bool nemotronBiasLogEnabled();
    static bool parseBiasLog(const std::optional<std::string>& value);

    // The decoder hypothesis of a chunk: the last emitted token with the decoder state from
    // before it was fed. A run on it gives the prediction for the current hypothesis; its state
    // is adopted only when the run emits a token.
    struct Hypothesis {
        Array h;
        Array c;
        std::int32_t token = 0;
    };

    // Decoding of one chunk's encoder frames (+FrameDecoding, +SpeculativeDecoding,
    // +TokenTiming). The chunk pipeline and their tests call these with the chunk's outputs.

    // Greedy per-frame decode of frames 0 ..< frames of "encoded" [1, D, T] (and "encoder_proj"
    // [1, T, 640] for the B3+B1 path), each step on the first loaded path of B3+B1, B2 (passed
    // over for B1 or the bare pair while a bias needs logits), B1, the bare decoder and joint;
    // at most 10 tokens per frame. Emitted ids go to `newTokens` and the accumulated tokens and
    // timings; the hypothesis ends on the last emitted token. Without any decode path, "encoded"
    // or the hypothesis's state: ASRError::processingFailed before any prediction.
    void decodeFrames(const Array& encoded, const Array& encoderProj, std::int64_t frames, Hypothesis& hypothesis,
                      std::vector<std::int64_t>& newTokens);
    // Speculative blank decode: K frames of "encoder_proj" tested at once by the batched joint
    // against one decoder run; an all-blank window is skipped, the first non-blank frame is
    // emitted and drained. An "encoder_proj" that is not [1, >= frames, 640], an "encoded" with
    // fewer frames, or batched logits not of rank 4 are refused before the first model run, as is
    // a missing array, model or hypothesis state (ASRError::processingFailed naming it).
    void runSpeculativeBlankDecodeV2(const Array& encoded, const Array& encoderProj, std::int64_t numEncoderFrames,
                                     const Model& decoder, const Model& jointBatched, Hypothesis& hypothesis,
                                     std::vector<std::int64_t>& newTokens);
    // Feeds the id to the bias; unless it is a language tag, records its timing at
    // (absoluteFrameBase + frameInChunk) × 0.08 s, 0.08 s long, confidence 1.
    void appendTokenTiming(std::int64_t tokenId, std::int64_t frameInChunk);
    // "<fr>" for a tag whose language decodes as fr, the decoded text of any other id, none when empty.
    static std::optional<std::string> tokenizerPiece(std::int64_t tokenId,
                                                     const NemotronMultilingualTokenizer& tokenizer);

    // One chunk (+ChunkProcessing): the energy gate, the encoder (or the result prepared while
    // the previous chunk decoded), the decoders and the partial callback; `next`, when given,
    // is encoded ahead on a worker thread. Its caches, mel cache, decoder state, tokens,
    // timings and frame base change only when it succeeds.
    void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> next);
    // Whether NORVOX_ENABLE_SMART_SPECULATIVE, read now, turns speculative decoding off ("0",
    // "false" or "no" in any case, untrimmed); gives the value that did.
    static std::optional<std::string> smartSpeculativeDisabledBy();

    // Blank-span rescue settings (+BlankRescue), read once per process:
    // NORVOX_RESCUE_RMS_THRESHOLD (any number; 0.0025 when absent or unparsable) and
    // NORVOX_DISABLE_BLANK_RESCUE (rescue stays on for "0", "false", "no" in any case, or absence).
    static float rescueRmsThreshold();
    static bool blankRescueEnabled();
    static float parseRescueRmsThreshold(const std::optional<std::string>& value);
    static bool parseBlankRescueEnabled(const std::optional<std::string>& value);
    // Whether a piece holds a letter, mark or number.
    static bool containsLexicalContent(std::string_view piece);

    // Engine steps that the loaders, the chunk pipeline and their tests share.
    // A fresh stream: zero encoder caches with a cache length of 1 (a new encoder state for a
    // stateful encoder while states are available), no mel cache or prefetched results, zero
    // decoder state, lastToken the blank, the rescue state and its two counters cleared. Received
    // audio, tokens and the language choice stay. An allocation error is thrown.
    void resetStates();
    // With the forced prefix on, a language chosen, a tokenizer, the bare decoder and a decoder
    // state: runs the decoder on the language's tag and keeps its state and the tag as lastToken
    // (the tag never enters the tokens). The decoder's error is thrown.
    void applyForcedPrefixIfNeeded();
    // Runs the encoder, one decoder path and the batched joint once on zero inputs; every failure
    // is dropped and the stream state is left as it was. Needs the encoder and all stream arrays.
    void warmupModels();

    // The compiled bundle D/compiled, else the package D/uncompiled compiled once and moved
    // beside it as <compiled stem>.mlmodelc (logged at info); when the move is refused, the
    // compiler's temporary bundle after a warning. Neither form: ASRError::processingFailed.
    static std::filesystem::path locateModelBundle(platform::files::FileSystem& files, const AppLogger& logger,
                                                   const std::filesystem::path& directory, const std::string& compiled,
                                                   const std::string& uncompiled);
    // `base` itself while the variable is absent or unknown (warning); else a new default
    // configuration carrying only the named compute units (logged at info).
    static std::shared_ptr<platform::coreml::MLModelConfiguration>
    computeUnitOverride(const std::string& name, std::shared_ptr<platform::coreml::MLModelConfiguration> base,
                        const AppLogger& logger);
    // The compute units a compute-unit variable's value names (compared upper-cased, untrimmed).
    static std::optional<platform::coreml::MLComputeUnits> parseComputeUnits(std::string_view value);
    // Options whose backings preallocate every fixed-shape multi-array output except the
    // loop-back state outputs; none for no model or nothing to back.
    static Options makePredictionOptions(const Model& model);
    // "h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out".
    static const std::set<std::string>& loopbackOutputNames();

    // Energy-gate settings, read once per process from NORVOX_VAD_RMS_THRESHOLD (0 < x < 1, else
    // 0: gate off) and NORVOX_VAD_HANGOVER_CHUNKS (1 or more, else 2).
    static float vadRmsThreshold();
    static std::int64_t vadHangoverChunks();
    // The parsers behind them, for any text.
    static float parseVadRmsThreshold(const std::optional<std::string>& value);
    static std::int64_t parseVadHangoverChunks(const std::optional<std::string>& value);
    // Forgets the once-per-process settings (gate, rescue, bias log), so the next read takes the
    // environment again.
    static void resetProcessSettings();

    // The mel-cache routines over explicit values (safe from any thread). The encoder input is
    // [1, melFeatures, totalMelFrames]: the cache at frames 0.., the chunk from preEncodeCache on,
    // zeros elsewhere. The cache is the chunk's last min(T, preEncodeCache) frames. Sources are
    // float32 or float16 [1, >= melFeatures, T]; a breach, or totalMelFrames below
    // preEncodeCache, throws ASRError::processingFailed.
    static Array prependMelCachePure(const Array& melCache, const platform::coreml::MLMultiArray& chunkMel,
                                     std::int64_t totalMelFrames, std::int64_t melFeatures,
                                     std::int64_t preEncodeCache);
    static Array extractMelCachePure(const platform::coreml::MLMultiArray& chunkMel, std::int64_t melFeatures,
                                     std::int64_t preEncodeCache);
    // The same with the installed configuration and stored mel cache.
    Array prependMelCache(const platform::coreml::MLMultiArray& chunkMel) const;
    Array extractMelCache(const platform::coreml::MLMultiArray& chunkMel) const;

    // The step routines: frame t of "encoded" [1, D, N], of "encoder_proj" [1, N, P], and the
    // first step of "decoder_out" [1, H, U], read through their strides (float16 converted) into
    // contiguous float32. A wrong rank or element type, a frame outside the array or a step
    // buffer that is not float32 with room for the frame throws ASRError::processingFailed
    // naming the array.
    static void fillEncoderStep(platform::coreml::MLMultiArray& step, const platform::coreml::MLMultiArray& encoded,
                                std::int64_t timeIndex);
    static Array extractEncoderStep(const platform::coreml::MLMultiArray& encoded, std::int64_t timeIndex);
    static void fillEncoderProjStep(platform::coreml::MLMultiArray& step,
                                    const platform::coreml::MLMultiArray& encoderProj, std::int64_t timeIndex);
    static Array extractEncoderProjStep(const platform::coreml::MLMultiArray& encoderProj, std::int64_t timeIndex);
    static Array sliceDecoderOutput(const platform::coreml::MLMultiArray& decoderOut);

private:
    // One encoder frame: 1280 samples, 80 ms at 16 kHz.
    static constexpr std::int64_t samplesPerFrame = 1280;
    static constexpr double frameSeconds = 0.08;

    // A copy of a field taken under the lock.
    template <class T> T guarded(const T& field) const {
        const std::lock_guard lock(mutex_);
        return field;
    }

    // The operations below run with mutex_ held.
    // Empties every model, its options, the encoder state and K, then installs the set: the
    // configuration (with its blank and default prompt), the tokenizer, two new mel front ends,
    // K from the batched joint, a fresh stream, the prediction options and the step buffers.
    void installLocked(const SharedNemotronMultilingualModels& set);
    // Throws ASRError::processingFailed naming the first key of a configuration that cannot stream:
    // a size below its least or beyond the bounds of StreamingGeometryLimits, or an id (prompt ids
    // included) beyond 32 bits.
    static void requireStreamable(const NemotronMultilingualStreamingConfig& config);
    // K of a batched joint: dimension 1 of its "encoder_proj" input when that is 1 or more.
    static std::optional<std::int64_t> batchedWindow(const Model& batchedJoint);
    void rebuildVocabularyBiasLocked();
    void loadLogitsStepDecoderForVocabulary();
    bool prefersLogitsLocked() const;
    std::int64_t selectTokenLocked(const platform::coreml::MLMultiArray& logits);
    // One decode step's result: the token and the run's state.
    struct StepResult {
        std::int64_t token = 0;
        Array h;
        Array c;
    };
    enum class StepPath { b3b1, b2, b1, bare };
    struct StepInputs {
        Array token;
        Array tokenLength;
        const Hypothesis* hypothesis = nullptr;
        Array encoderStep;
        Array encoderProjStep;
    };
    // ASRError::processingFailed "<entry> needs <name>" for the first argument not given.
    static void requireArguments(std::string_view entry,
                                 std::initializer_list<std::pair<std::string_view, bool>> arguments);
    void decodeFramesLocked(const Array& encoded, const Array& encoderProj, std::int64_t frames, Hypothesis& hypothesis,
                            std::vector<std::int64_t>& newTokens);
    void speculativeLocked(const Array& encoded, const Array& encoderProj, std::int64_t numEncoderFrames,
                           const Model& decoder, const Model& jointBatched, Hypothesis& hypothesis,
                           std::vector<std::int64_t>& newTokens);
    void drainFrame(const platform::coreml::MLMultiArray& encoded, const Array& encoderProj, std::int64_t frame,
                    const Model& decoder, Hypothesis& hypothesis, std::vector<std::int64_t>& newTokens);
    StepPath frameStepPath(bool hasProjectedStep) const;
    StepResult runStep(StepPath path, const StepInputs& inputs, bool drain, const Model& bareDecoder);
    void emitLocked(std::int64_t token, std::int64_t frame, const Array& h, const Array& c, Hypothesis& hypothesis,
                    std::vector<std::int64_t>& newTokens);
    void appendTokenTimingLocked(std::int64_t tokenId, std::int64_t frameInChunk);
    // The token of `count` logits read by `value`: the argmax, or a bias candidate that beats it.
    std::int64_t chooseToken(const std::function<float(std::int64_t)>& value, std::int64_t count);
    // The next chunk's encoder result, prepared on a worker thread.
    struct PrefetchedChunkEncoding {
        Array encoded;
        Array encoderProj;
        Array cacheChannel;
        Array cacheTime;
        Array cacheLen;
        Array newMelCache;
    };
    bool readyLocked() const;
    void processChunkLocked(std::span<const float> chunk, std::optional<std::span<const float>> next);
    // Decodes the chunks at the read offset while whole ones remain, rescue bookkeeping included.
    void decodePendingChunks();
    // Decodes one chunk, has `consume` take it from the buffer, then runs the rescue bookkeeping.
    void processTrackedChunk(std::span<const float> chunk, std::optional<std::span<const float>> next,
                             const std::function<void()>& consume);
    void compactAudioBuffer();
    std::string transcriptLocked();
    // Keeps the transcript for the partial callback, which gets it once the lock is released.
    void notePartialLocked();
    // Runs `operation` under the lock, then gives the partial texts it noted to the callback
    // without the lock (those of a failed operation too: its earlier chunks are done), then
    // passes on the operation's error.
    void runDeliveringPartials(const std::function<void()>& operation);
    void resetLocked();
    std::string finishLocked();
    void updateRescueSpans(std::span<const float> chunk, std::int64_t chunkStartFrame);
    void closeSpanAndMaybeRescue();
    void rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame);
    void resetStatesForRescue();
    bool rescueActive() const;
    static void resetRescueSettings();
    static void resetBiasLogSetting();
    std::uint64_t nanos() const;
    void resetStatesLocked();
    void resetRescueState();
    void applyForcedPrefixLocked();
    void applyForcedPrefixLogged();
    void warmupLocked();

    const AppLogger logger_{"NemotronMultilingualStreaming"};
    const AudioConverter audioConverter_;
    platform::files::FileSystem& files_;
    const platform::dispatch::Clock& clock_;

    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration_;
    std::shared_ptr<const NemotronMultilingualStreamingConfig> config_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    std::unique_ptr<NemotronMelExtractor> melExtractor_;
    std::unique_ptr<NemotronMelExtractor> prefetchMelExtractor_;
    Models models_;
    PredictionOptionsSet options_;
    StreamState stream_;
    Prefetched prefetched_;
    StepBuffers buffers_;
    Counters counters_;
    RescueState rescue_;
    LanguageState language_;
    Output output_;
    bool appendTerminalPunctuation_ = false;
    std::vector<float> audioBuffer_;     // received 16 kHz samples
    std::int64_t audioBufferOffset_ = 0; // first sample not yet handed to chunk processing
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;
    std::optional<std::filesystem::path> modelDirectory_; // folder of the last loadModels(from:)
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    PartialCallback partialCallback_;
    std::vector<std::string> pendingPartials_; // noted for the callback, not yet given to it
};

} // namespace norvox

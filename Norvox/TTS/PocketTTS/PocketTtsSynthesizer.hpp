#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsFrameModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsFrameStream.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsKVCacheState.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiState.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStepPipeline.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesisOptions.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesisResult.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerContext.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsTextChunk.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Norvox/TTS/PocketTTS/SeededRNG.hpp"
#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

class PocketTtsSession;

// The PocketTTS synthesis driver: the token and cache budgets of a chunk, the cleaning,
// normalising and cutting of text into chunks, the flow-LM's inputs, the key-value cache and
// the decoding steps, and the syntheses over a bound model store (whole-text and streaming).
// Stateless; thread-safe.
namespace PocketTtsSynthesizer {

// --- Budgets ---

// The token budget of one chunk: `requested`, capped so that the voice's cache positions and
// one generated frame fit the 512-position cache. Throws PocketTTSError (processingFailed) for
// a requested budget under 1, a negative position, or a position above 510.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition);

// The cache positions the voice fills before text: the largest layer offset of a snapshot (its
// sequence length when it has no layers), else the prompt frames plus one (0 with no prompt).
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

// Cache positions the speech of `text` needs: max(1, ceil((words / 2 + 2) × 12.5)), words split
// at any white space; 25 for no words.
std::int64_t estimateRequiredCacheFrames(std::string_view text);

// The frame budget of a chunk: (words + 2) × 12.5 truncated, words split at U+0020.
std::int64_t estimateMaxFrames(std::string_view text);

// --- Text ---

// The exact text a chunk is tokenised as, and the frames still decoded after end of speech.
struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
};

// Trims, straightens curly quotes (and for French guillemets and narrow spaces), collapses
// white-space runs; then, unless mid-sentence, finishes the sentence (no trailing clause mark,
// an upper-case first letter, a final period) and pads a text under five words with eight
// spaces, which then gets three frames after end of speech instead of one.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// The sentences of `text`: a cut after "!", "?" and after a "." that ends no abbreviation of the
// language, no upper-case initial and no decimal number. Pieces are trimmed; empty ones dropped.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

// The clauses of `text`: a cut after ",", ";" and ":", except a "," between two digits.
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);

// How chunk candidates are measured: the tokenizer, the token budget and the voice's cache use.
struct ChunkBudget {
    const SentencePieceTokenizer& tokenizer;
    std::int64_t maxTokens = 0;                       // most tokens of a normalised chunk
    std::optional<std::int64_t> voiceCachePosition{}; // cache positions the voice fills; none: no cache test
    PocketTtsLanguage language = PocketTtsLanguage::english;
};

// Greedy packing of the U+0020 words of `text` into pieces that pass the budget; a word that
// passes alone on no account is still a piece of its own. A final lone word takes the last word
// of the piece before it when both still pass.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const ChunkBudget& budget);

// Packing of the clauses of `sentence` into pieces that pass the budget; a clause that does
// not pass alone is cut at words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const ChunkBudget& budget);

// The chunks of `text`: the whole cleaned text when it fits, else its sentences (too long ones
// cut into mid-sentence pieces), neighbours with the same flag merged while the raw text stays
// within the preferred size (`preferredMaxTokens` capped at maxTokens) and the result passes.
// Never empty: a text with no sentence is one chunk of its cleaned text.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const ChunkBudget& budget,
                                             std::optional<std::int64_t> preferredMaxTokens);

// --- Flow-LM inputs ---

// The embedding-table row of each id, in order. An id outside the table is logged and clamped
// into it. A table without a whole row gives zero rows (the loader never yields one).
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

// A float32 [1, 1, 32] array of the 32 latent values. Throws PocketTTSError (processingFailed)
// unless `latent` holds exactly 32 values; allocation errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> createSequenceFromLatent(std::span<const float> latent);

// A float32 [1, 1, 32] array of quiet NaNs (bits 0x7FC00000): the first step's sequence of a
// step model with one combined cache.
std::shared_ptr<platform::coreml::MLMultiArray> createNaNSequence();

// A float32 [32] array of the BOS embedding. Throws PocketTTSError (processingFailed) unless
// `bosEmbedding` holds exactly 32 values; allocation errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> createBosEmbedding(std::span<const float> bosEmbedding);

// A packed float32 array of `shape` holding `values` in order; their number must be the
// shape's element count. Allocation errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> float32Array(platform::coreml::MLMultiArray::Shape shape,
                                                             std::span<const float> values);

// --- Key-value cache and flow-LM steps ---
//
// Errors of these operations are PocketTTSError (processingFailed) with the texts the log and
// callers rely on; errors of the model runtime and cancellation pass through. Every model
// call checks `token`.

// Zeroed caches and counters at 0 for `layers` layers, joined or split.
KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV);

// The caches of a shipped voice: each layer's S key rows and S value rows copied into the
// first S positions of fresh caches, counters at the layers' stored offsets. Refuses a layer
// count other than `layers`, S above 512 and a layer of other than S × 2048 floats.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV);

// The cache rows S of a voice snapshot for a model of `layers` layers, once it has that many
// layers, S at most 512 and S × 2048 floats a layer (keys then values); 0 for a negative
// length, which passes only without layers. `capacityName` names the limit in the refusal
// ("capacity", "model capacity").
std::int64_t checkedSnapshotLength(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers,
                                   std::string_view capacityName);

// A deep copy: new arrays of the same shapes and data types.
KVCacheState cloneKVCacheState(const KVCacheState& state);

// The common value of the counters, truncated. Refuses a state without counters, and counters
// that disagree, hold no element, or are not finite or outside 0 ... 512.
std::int64_t kvCachePosition(const KVCacheState& state);

// Refuses unless 0 <= currentPosition <= 512, additionalPositions >= 0 and their sum <= 512.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);

// A float32 [1, 1, dim] array of values[offset ...]; refuses a range past the end of `values`.
std::shared_ptr<platform::coreml::MLMultiArray> createConditioningToken(std::span<const float> values,
                                                                        std::size_t offset, std::int64_t dim);

// Adds "cache<i>" and "position<i>" (split: "k_cache<i>", "v_cache<i>", "position<i>") of the
// first `layers` layers to `inputs`.
void addCacheInputs(platform::coreml::MLDictionaryFeatureProvider::Dictionary& inputs, const KVCacheState& state,
                    std::int64_t layers);

// Replaces the state's arrays with the outputs named by `keys`; `modelLabel` names the model in
// errors. A missing output fails, possibly after earlier layers were replaced.
void extractCacheOutputs(const platform::coreml::MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel);

// Feeds `tokenCount` rows of `flatConditioning` (1024 floats each) to the windowed prefill
// model, up to 256 rows per call with "valid_len"; rows missing from the array stay zero. No
// rows make no call and read no state.
void runCondPrefill(std::span<const float> flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const platform::coreml::MLModel& model, const PocketTtsLayerKeys& keys,
                    const platform::CancellationToken& token);

// The result of one flow-LM step.
struct FlowLMStepResult {
    std::shared_ptr<platform::coreml::MLMultiArray> transformerOut; // [1, 1, 1024], as the model returned it
    float eosLogit = 0;                                             // end of speech above -4
};

// One autoregressive step: `sequence` (and, joined layout only, `bosEmb`) plus the caches; the
// state advances by one position only when both results were found.
FlowLMStepResult runFlowLMStep(const std::shared_ptr<platform::coreml::MLMultiArray>& sequence,
                               const std::shared_ptr<platform::coreml::MLMultiArray>& bosEmb, KVCacheState& state,
                               const platform::coreml::MLModel& model, const PocketTtsLayerKeys& keys,
                               const platform::CancellationToken& token);

// What the conditioning of one unit needs. The windowed model is used when `useFastPrefill`
// is set and both it and its keys are given; otherwise every row goes through `model` alone.
struct PrefillRequest {
    const PocketTtsVoiceData& voice;
    std::span<const std::vector<float>> textEmbeddings; // one 1024-float row per token
    const std::vector<float>* bosBeforeVoice = nullptr; // 1024 floats; needed by a prompt voice
    const platform::coreml::MLModel& model;             // per-token conditioning model
    const PocketTtsLayerKeys& layerKeys;                // its keys (and the state's layout)
    const platform::coreml::MLModel* prefillModel = nullptr;
    const PocketTtsLayerKeys* prefillLayerKeys = nullptr;
    bool useFastPrefill = false;
};

// A cache conditioned on the voice (its snapshot, or the BOS-before-voice row and the prompt
// frames) and then the text rows. Checks the prompt and row sizes before any model call.
KVCacheState prefillKVCache(const PrefillRequest& request, const platform::CancellationToken& token);

// Conditions `state` further on the request's text rows, after what it already holds; the
// request's voice is not used. Checks the row sizes before any model call.
void prefillText(const PrefillRequest& request, KVCacheState& state, const platform::CancellationToken& token);

// --- Flow decoding, noise and Mimi decoding ---

// The 32 noise values of one frame: per element u1 in [2^-149, 1], u2 in [0, 1], then
// sqrt(temperature) × (sqrt(ln(u1) × -2) × cos(u2 × 6.283185)) in single precision. Two draws
// per element whatever the temperature.
template <typename Generator>
std::array<float, PocketTtsConstants::latentDim> flowNoise(float temperature, Generator& generator) {
    constexpr float smallestSubnormal = 0x1.0p-149F;
    constexpr float twoPi = 6.283185F; // bits 0x40C90FDA
    std::array<float, PocketTtsConstants::latentDim> noise{};
    const float scale = std::sqrt(temperature);
    for (auto& value : noise) {
        const float u1 = RandomDraws::closedRange(generator, smallestSubnormal, 1.0F);
        const float u2 = RandomDraws::closedRange(generator, 0.0F, 1.0F);
        const float radius = std::sqrt(std::log(u1) * -2.0F);
        const float angle = std::cos(u2 * twoPi);
        value = scale * (radius * angle);
    }
    return noise;
}

// The latent frame of one step: noise from `rng` and the flattened transformer output through
// the fused flow decoder, whose "latent_final" (else first listed) output gives 32 values.
std::vector<float> flowDecode(const platform::coreml::MLMultiArray& transformerOut, float temperature,
                              const platform::coreml::MLModel& model, SeededRNG& rng,
                              const platform::CancellationToken& token);

// 1920 samples of one latent frame; the state's paired inputs go in and their outputs replace
// them. A paired input absent from the state fails before the prediction.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                  const platform::coreml::MLModel& model, const PocketTtsMimiKeys& keys,
                                  const platform::CancellationToken& token);

// The decoder's starting state: a float32 array per state input, filled from
// "constants_bin/mimi_init_state/<name>.bin" of the pack when that file holds exactly the
// array's floats, zero otherwise. Errors reading an existing file pass through.
MimiState loadMimiInitialState(platform::files::FileSystem& files, const std::filesystem::path& packFolder,
                               const PocketTtsMimiKeys& keys);

// The first `count` elements of `array` in row-major order through its strides, as floats
// (float16 converted). Refuses an array of fewer elements, naming it as `what`.
std::vector<float> readFloatArray(const platform::coreml::MLMultiArray& array, std::int64_t count,
                                  const std::string& what);

// A float32 [1, dim] array of the first `dim` elements of `array` (see readFloatArray).
std::shared_ptr<platform::coreml::MLMultiArray> reshapeToFlat(const platform::coreml::MLMultiArray& array,
                                                              std::int64_t dim, const std::string& what);

// --- Chunk generation ---

// How the frame loop of a chunk ended.
enum class ChunkEnd { completed, cancelled };

// Takes the samples of one decoded frame and the step that made it.
using FrameSink = std::function<void(std::vector<float> samples, std::int64_t step)>;

// The frames of one chunk whose cache holds voice and text: flow-LM steps from a NaN sequence
// (split caches: the BOS embedding) until the end of speech and its tail or the budget of
// ChunkStopRule; each step's latent is flow-decoded with noise from `rng` and Mimi-decoded
// through `mimi`, then handed to `emit`. `onEos` hears the step of the end of speech.
// Cancellation before a step or after the loop ends it as `cancelled`, with no error; the
// exhaustion error and the errors of model calls and inputs are thrown.
ChunkEnd generateChunkFrames(KVCacheState& cache, const NormalizedText& text, const FrameModels& models,
                             float temperature, SeededRNG& rng, MimiState& mimi,
                             const std::function<void(std::int64_t step)>& onEos, const FrameSink& emit,
                             const platform::CancellationToken& token);

// --- Synthesis over a bound model store ---
//
// Every operation below needs a context from withModelStore(): without one it throws
// PocketTTSError (processingFailed) "PocketTtsSynthesizer requires a model store context.".

// The bound store; the error above without one.
PocketTtsModelStore& requiredStore(const Context& context);

// The store's pieces for the placements with separate step models, tested in the order the
// constants, the cond_step, flowlm_step, flow_decoder and mimi_decoder models, the cond_step
// keys, the cond_prefill model (when it and its keys are there), the flowlm_step and Mimi keys
// and the pack folder, each missing one PocketTTSError (modelNotFound); then the Mimi starting
// state and the BOS array, whose errors pass through.
StepPipeline loadStepPipeline(const PocketTtsModelStore& store);

// 64 bits from the system's secure random source: the seed of a synthesis given none.
std::uint64_t secureSeed();

// Speech for the whole text: the frames of synthesizeStreaming() joined, de-essed when asked,
// and as a WAV file. Set-up and generation errors are thrown; a cancelled `token` ends the
// synthesis normally with the frames delivered so far.
SynthesisResult synthesize(const Context& context, std::string_view text, const std::string& voice,
                           const SynthesisOptions& options, bool deEss,
                           const platform::CancellationToken& token = platform::CancellationToken::none());
SynthesisResult synthesize(const Context& context, std::string_view text, const PocketTtsVoiceData& voice,
                           const SynthesisOptions& options, bool deEss,
                           const platform::CancellationToken& token = platform::CancellationToken::none());

// The frames of the text as they are decoded, produced on a thread of their own. The set-up
// (voice, chunk plan, models, Mimi state, seed) runs in the call, which throws its errors; the
// stream then delivers the frames in order and ends normally, or with a generation error after
// the frames before it. Dropping the stream or cancelling its read stops the producer.
FrameStream synthesizeStreaming(const Context& context, std::string_view text, const std::string& voice,
                                const SynthesisOptions& options);
FrameStream synthesizeStreaming(const Context& context, std::string_view text, const PocketTtsVoiceData& voice,
                                const SynthesisOptions& options);

// --- Sessions over a bound model store ---

// A started incremental session for one voice. The voice is conditioned here, once: a snapshot
// voice from its snapshot alone, a prompt voice from the BOS-before-voice row and its prompt
// rows (refused before any model call when either is missing or short), a voice with neither
// stays at position 0. The chunk limit is 512 less the voice's share. The stateful placement
// is handed to makeStateSession(). Missing pieces of the store are reported in the order the
// constants, the models, their keys and the pack folder.
std::shared_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voice,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language);

// A started session of the stateful placement (the cache lives in the stateful model); the
// whole-text and streaming set-up hands that placement to it too, with their chunk limit. The
// pieces come from stateSessionSetup(), whose errors pass through; no model is called here.
std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context, const PocketTtsVoiceData& voice,
                                                   const SynthesisOptions& options);

} // namespace PocketTtsSynthesizer
} // namespace norvox

#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/Offline/CohereAsrConfig.hpp"
#include "Norvox/ASR/Offline/CohereMelSpectrogram.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// Whole-recording recognition with the Cohere models, loaded from folders the caller names (no
// download, no repair): the pipeline's mel front end feeds a 35 s encoder window, and a decoder
// whose key and value caches live outside the model runs token by token from a language
// prompt, with a repetition penalty and an n-gram ban; long audio runs in 35 s windows 30 s
// apart whose token streams are joined; byte pieces become UTF-8 text. Errors are
// CohereAsrError; runtime errors pass through. Thread safety: transcriptions on one pipeline
// run one after another; the static operations may run on any thread.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };

    using Vocabulary = TokenVocabulary; // id to piece

    // The two models and the vocabulary; the models are shared and accept concurrent predictions.
    struct LoadedModels {
        std::shared_ptr<const platform::coreml::MLModel> encoder;
        std::shared_ptr<const platform::coreml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    // How tokens are chosen; the caller sets every field.
    struct GenerationOptions {
        int maxNewTokens;        // token budget: at most maxNewTokens + 1 tokens (99 at most); below 0 gives none
        float repetitionPenalty; // divides non-negative, multiplies negative scores of seen ids; 1: off
        int noRepeatNgram;       // n of the banned repeated n-grams; below 1: off
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<std::int32_t> tokenIds; // generated ids, merged over windows
        double encoderSeconds = 0;          // wall clock in the encoder, summed over windows (s)
        double decoderSeconds = 0;          // wall clock in the decoding loop, summed over windows (s)
        double totalSeconds = 0;            // wall clock of the whole call (s)
    };

    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from `decoderDir`
    // and "vocab.json" from `vocabDir`, both models with `computeUnits`. A missing decoder is
    // modelNotFound; a decoder without a "k_cache_0" input decodingFailed; a vocabulary that is
    // not an object of texts modelNotFound "Invalid vocab.json format". The decoder is looked
    // for and the vocabulary read through `files`.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   platform::coreml::MLComputeUnits computeUnits, platform::files::FileSystem& files);

    // One window of up to 35 s; longer audio is cut to its first 35 s (with a warning).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, const GenerationOptions& options);
    // Audio of any length, in windows of 35 s starting 30 s apart.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, const GenerationOptions& options);

    // max(1, min(encoderSeqLen, ⌈featureLength × encoderFrames / melFrames⌉)).
    static int encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen, std::int64_t melFrames,
                                  std::int64_t encoderFrames);
    static std::vector<std::int32_t> mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                                       const std::vector<std::int32_t>& suffix, int windowTokens,
                                                       int minMatch);
    // The text of token ids: ids up to 4, unknown or empty pieces and "<|" pieces skipped, byte
    // pieces ("<0xE2>") gathered and decoded as UTF-8 (invalid bytes as U+FFFD), U+2581 as a
    // space, tabs and space separators trimmed.
    static std::string convertTokensToText(const std::vector<std::int32_t>& tokens, const Vocabulary& vocabulary);
    // The byte of a piece "<0xHH>", or none.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);

    // Pieces of the decoding loop.
    // The data type of the decoder's "k_cache_0" constraint; float16 without one.
    static platform::coreml::MLMultiArrayDataType cacheDataType(const platform::coreml::MLModel& decoder);
    // [1, 1, 1, S]: 0 for the first min(encoderValid, S) positions, −10000 after them.
    static std::shared_ptr<platform::coreml::MLMultiArray>
    buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                            platform::coreml::MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108] open up to `step`, −10000 after; growing: [1, 1, 1, step + 1] of zeros.
    static std::shared_ptr<platform::coreml::MLMultiArray>
    buildSelfAttentionMask(int step, bool useStatic, platform::coreml::MLMultiArrayDataType dtype);
    static void zeroFill(platform::coreml::MLMultiArray& array);
    static std::vector<float> copyLogitsFloat32(const platform::coreml::MLMultiArray& logits);
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<std::int32_t>& history,
                                       float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<std::int32_t>& history, int n);

private:
    struct Encoded {
        std::shared_ptr<platform::coreml::MLMultiArray> hidden;
        int encoderValidFrames = 1;
    };
    struct WindowResult {
        std::vector<std::int32_t> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };

    WindowResult transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                  CohereAsrConfig::Language language, const GenerationOptions& options) const;
    // Needs at least 128 rows of at least 3500 values (CohereAsrError::invalidInput otherwise).
    static Encoded runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                              const platform::coreml::MLModel& encoder);
    static std::vector<std::int32_t> decodeCacheExternal(const Encoded& encoded, CohereAsrConfig::Language language,
                                                         const GenerationOptions& options,
                                                         const platform::coreml::MLModel& decoder,
                                                         bool useStaticSelfMask);
    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir, platform::files::FileSystem& files);

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
    std::mutex transcribing_; // serialises transcriptions
};

std::string_view compiledFileName(CoherePipeline::DecoderVariant variant);
bool usesStaticSelfMask(CoherePipeline::DecoderVariant variant);
std::string_view caseName(CoherePipeline::DecoderVariant variant);

} // namespace norvox

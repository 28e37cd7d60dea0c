/*
 * Sets up a manager, validates and installs a model set, puts the stream back to its start and
 * optionally seeds the decoder with a language tag. installLocked is the centre: it checks the set
 * before changing anything, swaps in configuration and models, calls resetStatesLocked, and then
 * makes prediction options and step buffers. The order matters, because the reset takes its array
 * shapes from config_ and asks models_.encoder whether it is stateful. Functions ending in Locked
 * expect the caller to hold mutex_, which is not recursive, so the public wrappers lock once and
 * delegate. Forced-prefix seeding has to follow a reset, since a reset writes zeros and the blank
 * over the seed.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/EncoderCacheManager.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingGeometryLimits.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLStateAvailability.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLModelConfiguration> engineDefaultConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    return configuration;
}

} // namespace

// The built-in config_ is created in the initialiser list, so the body can already read it and
// replace the default lastToken and prompt id of the state structs with the configured ones. No
// lock is taken, since no other thread can know the object yet.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::shared_ptr<MLModelConfiguration> configuration, const ModelHub& hub, const platform::dispatch::Clock& clock)
    : files_(hub.fileSystem()), clock_(clock),
      mlConfiguration_(configuration ? std::move(configuration) : engineDefaultConfiguration()),
      config_(std::make_shared<const NemotronMultilingualStreamingConfig>()) {
    stream_.lastToken = static_cast<std::int32_t>(config_->blankIdx);
    language_.currentPromptId = static_cast<std::int32_t>(config_->defaultPromptId);
}

// Returns a copy made under the lock, so the caller's values stay put when a later install points
// config_ at another configuration.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    const std::lock_guard lock(mutex_);
    return *config_;
}

std::shared_ptr<MLModelConfiguration> StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    const std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    const std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
    const std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = append;
}

std::shared_ptr<const NemotronMultilingualTokenizer> StreamingNemotronMultilingualAsrManager::tokenizer() const {
    const std::lock_guard lock(mutex_);
    return tokenizer_;
}

// installLocked makes the two extractors together; the answer is true only while both exist.
bool StreamingNemotronMultilingualAsrManager::hasMelExtractors() const {
    const std::lock_guard lock(mutex_);
    return melExtractor_ && prefetchMelExtractor_;
}

// Throws at the first key that fails, in the order written here. It touches no member, which lets
// installLocked call it while the earlier set is still in place.
void StreamingNemotronMultilingualAsrManager::requireStreamable(const NemotronMultilingualStreamingConfig& config) {
    const auto refuse = [](const std::string& key, const std::string& why) {
        throw ASRError::processingFailed("metadata.json \"" + key + "\" " + why);
    };
    // A size the front end, the caches and the decoder state are built with: the English engine's bounds.
    const auto requireSize = [&](const char* key, std::int64_t value, std::int64_t lowest, const char* below) {
        if (value < lowest) refuse(key, below);
        if (value > geometrylimits::maxDimension) {
            refuse(key, "must be at most " + std::to_string(geometrylimits::maxDimension));
        }
    };
    // Guards the later static_cast to int32: an id of 2147483648 would otherwise turn into
    // -2147483648 without any error.
    const auto fits32Bits = [](std::int64_t value) {
        return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
    };
    requireSize("chunk_mel_frames", config.chunkMelFrames, 1, "must be at least 1");
    requireSize("pre_encode_cache", config.preEncodeCache, 0, "must not be negative");
    // The lower bound is pre_encode_cache itself, which the check before has shown to be 0 or
    // more. With a cache of 9 frames, a total of 8 is refused and 9 passes. This keeps
    // totalMelFrames - preEncodeCache, the room prependMelCachePure has for the chunk, from going
    // negative.
    requireSize("total_mel_frames", config.totalMelFrames, config.preEncodeCache, "is below pre_encode_cache");
    requireSize("mel_features", config.melFeatures, 1, "must be at least 1");
    requireSize("encoder_dim", config.encoderDim, 1, "must be at least 1");
    requireSize("decoder_hidden", config.decoderHidden, 1, "must be at least 1");
    requireSize("decoder_layers", config.decoderLayers, 1, "must be at least 1");
    for (const auto& [key, shape] : {std::pair{"cache_channel_shape", &config.cacheChannelShape},
                                     std::pair{"cache_time_shape", &config.cacheTimeShape}}) {
        // Emptiness needs its own test, because any_of over an empty shape is false and would let
        // it through.
        if (shape->empty()) refuse(key, "is empty");
        if (std::ranges::any_of(*shape, [](std::int64_t dimension) { return dimension < 1; })) {
            refuse(key, "has a dimension below 1");
        }
        // Asked only after each dimension is known to be at least 1, so no zero or negative factor
        // can hide an oversized one.
        if (!geometrylimits::cacheElements(*shape)) {
            refuse(key, "holds more than " + std::to_string(geometrylimits::maxCacheElements) + " elements");
        }
    }
    if (!fits32Bits(config.blankIdx)) refuse("blank_idx", "does not fit 32 bits");
    if (!fits32Bits(config.defaultPromptId)) refuse("default_prompt_id", "does not fit 32 bits");
    if (!std::ranges::all_of(config.langTagTokenIds, fits32Bits)) {
        refuse("lang_tag_token_ids", "holds an id that does not fit 32 bits");
    }
    // The encoder takes the prompt as a 32-bit input: a wider id would reach it wrapped.
    if (!std::ranges::all_of(config.promptDictionary, [&](const auto& entry) { return fits32Bits(entry.second); })) {
        refuse("prompt_dictionary", "holds an id that does not fit 32 bits");
    }
}

// Reads the window from the model's declared input, so an "encoder_proj" shape of [1, 16, 640]
// gives 16. A missing model, input, shape constraint or usable dimension gives nullopt, and the
// caller chooses the fallback.
std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::batchedWindow(const Model& batchedJoint) {
    if (!batchedJoint) return std::nullopt;
    const auto* input = batchedJoint->modelDescription().inputDescription("encoder_proj");
    if (!input || !input->multiArrayConstraint) return std::nullopt;
    const auto& shape = input->multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

// Needs mutex_ held. The two checks at the top come before the first assignment, so a set refused
// there leaves the earlier one working; an exception further down does not restore it. The
// vocabulary bias is not touched here, and rebuildVocabularyBiasLocked is a separate step.
void StreamingNemotronMultilingualAsrManager::installLocked(const SharedNemotronMultilingualModels& set) {
    if (!set.encoder || !set.config || !set.tokenizer) {
        throw ASRError::processingFailed("A model set needs an encoder, a configuration and a tokenizer");
    }
    requireStreamable(*set.config);
    // Nothing of an earlier set survives: a reload must not decode with an old model.
    models_ = Models{};
    options_ = PredictionOptionsSet{};
    buffers_ = StepBuffers{};
    // Has to be cleared explicitly: resetStatesForRescue assigns encoderState only for a stateful
    // encoder, so a stateless successor would otherwise keep the old encoder's state.
    stream_.encoderState.reset();

    // Comes before the rest of the install, which reads the blank, the prompt, the band count and
    // the array shapes through config_.
    config_ = set.config;
    stream_.lastToken = static_cast<std::int32_t>(config_->blankIdx);
    language_.currentPromptId = static_cast<std::int32_t>(config_->defaultPromptId);
    const auto bands = static_cast<int>(config_->melFeatures);
    melExtractor_ = std::make_unique<NemotronMelExtractor>(bands);
    prefetchMelExtractor_ = std::make_unique<NemotronMelExtractor>(bands);
    models_.encoder = set.encoder;
    models_.decoder = set.decoder;
    models_.joint = set.joint;
    models_.decoderJoint = set.decoderJoint;
    models_.decoderJointArgmax = set.decoderJointArgmax;
    models_.decoderJointNoEncProj = set.decoderJointNoEncProj;
    models_.jointNoEncProjBatched = set.jointNoEncProjBatched;
    // Falls back to a window of 8 when the joint is absent or does not declare a usable one, so K
    // is at least 1 either way.
    models_.jointNoEncProjBatchedK = batchedWindow(models_.jointNoEncProjBatched).value_or(8);
    tokenizer_ = set.tokenizer;
    // Placed after the configuration and the encoder are in, because the cache shapes come from
    // the one and the encoder state from the other.
    resetStatesLocked();

    // The options are built from the models assigned above; since options_ was emptied first, none
    // can belong to a model of the earlier set.
    options_.encoder = makePredictionOptions(models_.encoder);
    options_.decoder = makePredictionOptions(models_.decoder);
    options_.joint = makePredictionOptions(models_.joint);
    options_.decoderJoint = makePredictionOptions(models_.decoderJoint);
    options_.decoderJointArgmax = makePredictionOptions(models_.decoderJointArgmax);
    options_.decoderJointNoEncProj = makePredictionOptions(models_.decoderJointNoEncProj);
    options_.jointNoEncProjBatched = makePredictionOptions(models_.jointNoEncProjBatched);

    // Sized to the encoder's channel count, which is what fillEncoderStep writes for one frame;
    // stepStorage refuses a buffer that is too small. encProjBatchReusable stays null after the
    // StepBuffers reset above.
    buffers_.encoderStepBuf =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, config_->encoderDim, 1}, MLMultiArrayDataType::float32);
    buffers_.encoderProjStepBuf =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 640}, MLMultiArrayDataType::float32);
    buffers_.tokenInputBuf = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1}, MLMultiArrayDataType::int32);
    // Each decoder step is fed one token, so this length can be filled once and reused.
    buffers_.tokenLenBuf = FeatureArrays::int32Holding({1}, 1);
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    const std::lock_guard lock(mutex_);
    resetStatesLocked();
}

// Split in two so that the model-side state can be renewed alone, without losing the open-span
// bookkeeping and the two rescue counters.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    resetStatesForRescue();
    resetRescueState();
}

// Renews what the encoder and decoder carry between chunks. It leaves output_, language_, rescue_
// and the counters alone, so the transcript so far survives. Needs mutex_ held.
void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
    auto caches = EncoderCacheManager::createInitialCaches({config_->cacheChannelShape, config_->cacheTimeShape, {1}});
    stream_.cacheChannel = std::move(caches.channel);
    stream_.cacheTime = std::move(caches.time);
    stream_.cacheLen = std::move(caches.len);
    // The encoder pointer is tested before its description is read, so this also works before a
    // model set is installed. A stateful encoder gets a new state object here.
    if (platform::coreml::MLStateAvailability::isAvailable() && models_.encoder &&
        !models_.encoder->modelDescription().stateDescriptions.empty()) {
        stream_.encoderState = models_.encoder->makeState();
    }
    // The length array has a single element, and a fresh stream starts it at 1 rather than 0,
    // although the caches themselves hold zeros.
    stream_.cacheLen->setValue(0, 1);
    // With no mel cache, prependMelCachePure leaves the first preEncodeCache frames of the next
    // encoder input at zero.
    stream_.melCache.reset();
    // Results computed ahead continue the old caches; using them after this point would carry the
    // old stream into the new one.
    prefetched_ = Prefetched{};
    const MLMultiArray::Shape decoderShape{config_->decoderLayers, 1, config_->decoderHidden};
    stream_.hState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    stream_.cState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    stream_.lastToken = static_cast<std::int32_t>(config_->blankIdx);
}

// Clears just the two counters tied to the current stream; the timings and the other counts keep
// accumulating.
void StreamingNemotronMultilingualAsrManager::resetRescueState() {
    rescue_ = RescueState{};
    counters_.detectedBlankSpanCount = 0;
    counters_.blankRescueCount = 0;
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    const std::lock_guard lock(mutex_);
    applyForcedPrefixLocked();
}

// Runs the bare decoder once on the language's tag token and adopts the resulting state. Returns
// quietly when the prefix is off or a needed part is missing. A prediction error propagates, and
// the stream state is then unchanged because it is assigned last. Needs mutex_ held.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    if (!language_.useForcedPrefix || !language_.currentLanguageCode || !tokenizer_ || !models_.decoder ||
        !stream_.hState || !stream_.cState) {
        return;
    }
    const auto& code = *language_.currentLanguageCode;
    const auto tagId = tokenizer_->langTagTokenId(code);
    // A language without a tag in this vocabulary is not an error: decoding goes on from the
    // unseeded state.
    if (!tagId) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    const platform::coreml::MLDictionaryFeatureProvider input({
        {"token", MLFeatureValue(FeatureArrays::int32Holding({1, 1}, *tagId))},
        {"token_length", MLFeatureValue(FeatureArrays::int32Holding({1}, 1))},
        {"h_in", MLFeatureValue(stream_.hState)},
        {"c_in", MLFeatureValue(stream_.cState)},
    });
    const auto output = compatPrediction(*models_.decoder, input);
    const auto h = output->featureValue("h_out");
    const auto c = output->featureValue("c_out");
    // Both outputs are checked before either is stored, so hState and cState cannot end up coming
    // from different runs.
    if (!h || !c || !h->multiArrayValue() || !c->multiArrayValue()) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    stream_.hState = h->multiArrayValue();
    stream_.cState = c->multiArrayValue();
    stream_.lastToken = static_cast<std::int32_t>(*tagId);
    // Fills the value only when it is still unset, so a language the stream has already shown is
    // kept.
    if (!language_.firstDetectedLanguage) language_.firstDetectedLanguage = code;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tagId) + " for " + code);
}

// For callers that must carry on when seeding fails: the error is logged and the decoder keeps the
// state it had. Needs mutex_ held, like the function it wraps.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLogged() {
    try {
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

} // namespace norvox

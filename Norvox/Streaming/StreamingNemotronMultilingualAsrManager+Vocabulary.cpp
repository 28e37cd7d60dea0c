/*
 * Biases token choice towards the caller's custom vocabulary. Setting terms stores them and
 * rebuilds the bias from the tokenizer's pieces; if the loaded step models give just a chosen
 * token, the rebuild first tries to load one that gives logits. During decoding, chooseToken finds
 * the plain argmax and then lets the bias's current candidates compete with a bonus added. Those
 * candidates belong to an object that is told of emitted tokens by appendTokenTimingLocked, so
 * choosing a token does not advance it. Without a bias the choice is the argmax alone.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Streaming/ProcessSetting.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/Float16.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr float defaultBoost = 4.5f;

ProcessSetting<bool>& biasLogSetting() {
    static ProcessSetting<bool> setting([] {
        return StreamingNemotronMultilingualAsrManager::parseBiasLog(platform::Environment::get("NORVOX_BIAS_LOG"));
    });
    return setting;
}

// The shortest decimal text that reads back as the same float.
std::string shortest(float value) {
    // to_chars writes no terminator, so the string is built from the returned end pointer. A
    // failure is not possible here, as the shortest form of a float fits easily in 32 characters.
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

// The logits in logical order as floats, read through the array's strides.
class LogitsReader {
public:
    // Keeps a reference, so the array must outlive the reader. Type and layout are examined once
    // here, because operator[] runs for every logit of a step.
    explicit LogitsReader(const MLMultiArray& logits) : logits_(logits) {
        const auto type = logits.dataType();
        if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
            throw ASRError::processingFailed("\"logits\" holds neither float32 nor float16 elements");
        }
        half_ = type == MLMultiArrayDataType::float16;
        contiguous_ = logits.isContiguous() && !logits.hasNegativeStride();
    }
    std::int64_t count() const { return logits_.count(); }
    float operator[](std::int64_t index) const {
        // In a contiguous array the logical index is already the storage offset; any other layout
        // needs the slower stride calculation.
        const auto offset = contiguous_ ? index : logits_.storageOffset(index);
        if (half_)
            return platform::coreml::Float16{static_cast<const std::uint16_t*>(logits_.dataPointer())[offset]}
                .toFloat();
        return static_cast<const float*>(logits_.dataPointer())[offset];
    }

private:
    const MLMultiArray& logits_;
    bool half_ = false;
    bool contiguous_ = false;
};

} // namespace

// Anything set counts as on apart from the empty text, "0" and "false" in any case. "FALSE" is
// off, but "no" and " 0" are on.
bool StreamingNemotronMultilingualAsrManager::parseBiasLog(const std::optional<std::string>& value) {
    if (!value || value->empty() || *value == "0") return false;
    std::string lower(*value);
    // Taking the character as unsigned char matters, since tolower is undefined for negative
    // values other than EOF.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower != "false";
}

bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() { return biasLogSetting().value(); }

void StreamingNemotronMultilingualAsrManager::resetBiasLogSetting() { biasLogSetting().reset(); }

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    const std::lock_guard lock(mutex_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBiasLocked();
}

bool StreamingNemotronMultilingualAsrManager::hasVocabularyBias() const {
    const std::lock_guard lock(mutex_);
    return vocabularyBias_ != nullptr;
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    const std::lock_guard lock(mutex_);
    return prefersLogitsLocked();
}

bool StreamingNemotronMultilingualAsrManager::prefersLogitsLocked() const {
    return vocabularyBias_ && (models_.decoderJoint || (models_.decoder && models_.joint));
}

// Depends on the terms, the tokenizer, the configuration and the loaded models, so it has to run
// again when one of them is replaced. On failure vocabularyBias_ is null and decoding falls back
// to the argmax. Needs mutex_ held.
void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
    if (vocabularyTerms_.empty() || !tokenizer_) {
        vocabularyBias_.reset();
        return;
    }
    // True when the fused argmax model is the sole step decoder: it returns a token without
    // logits, which leaves nothing to add a bonus to.
    const bool argmaxOnly = !models_.decoderJointNoEncProj && models_.decoderJointArgmax && !models_.decoderJoint &&
                            !(models_.decoder && models_.joint);
    if (argmaxOnly) {
        loadLogitsStepDecoderForVocabulary();
        // The loader reports failure by leaving decoderJoint null, so the result is read from the
        // member.
        if (!models_.decoderJoint) {
            vocabularyBias_.reset();
            logger_.error("Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                          "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    // The count feeds only the warning; the terms themselves go on to NemotronVocabularyBias::make
    // unchanged.
    const auto heavy = std::ranges::count_if(vocabularyTerms_, [](const CustomVocabularyTerm& term) {
        return term.weight() && *term.weight() > NemotronVocabularyBias::weightCap;
    });
    if (heavy > 0) {
        // The text spells out 6.0 and 4.5, so it must be edited along with weightCap and
        // defaultBoost.
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                        " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                        "rescoring value, not a per-token logit bonus)");
    }
    std::map<std::int64_t, std::string> pieces;
    // Keeps ids from 0 up to but not including vocabSize: with a size of 100, id 99 stays and id
    // 100 is left out.
    for (const auto& [id, piece] : tokenizer_->base().vocabulary())
        if (id >= 0 && id < config_->vocabSize) pieces.emplace(id, piece);
    vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, defaultBoost);
    if (!vocabularyBias_) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!models_.decoderJointNoEncProj && models_.decoderJointArgmax) {
        logger_.info("Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
                     "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

// Does nothing if the model is already there or no folder is known. Errors derived from
// std::exception become a warning, so setting a vocabulary still completes.
void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
    if (models_.decoderJoint || !modelDirectory_) return;
    const auto& directory = *modelDirectory_;
    // Checked in advance because locateModelBundle throws when neither form exists, and a folder
    // without this optional model should not cause a load warning.
    if (!platform::files::exists(files_, directory / "decoder_joint.mlmodelc") &&
        !platform::files::exists(files_, directory / "decoder_joint.mlpackage")) {
        return;
    }
    try {
        const auto bundle =
            locateModelBundle(files_, logger_, directory, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        // Assigned only once loading has succeeded, so a failure leaves decoderJoint null for the
        // caller's test.
        models_.decoderJoint = loadModelBundle(bundle, *mlConfiguration_);
        logger_.info("Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so "
                     "biased decoding uses B1");
    } catch (const std::exception& error) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + directory.string() + ": " +
                        error.what());
    }
}

std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const MLMultiArray& logits) {
    const std::lock_guard lock(mutex_);
    return selectTokenLocked(logits);
}

std::int64_t StreamingNemotronMultilingualAsrManager::selectTokenLocked(const MLMultiArray& logits) {
    const LogitsReader values(logits);
    return chooseToken([&values](std::int64_t index) { return values[index]; }, values.count());
}

// Works in two passes: the argmax, then the candidates. For logits 2.0, 5.0, 3.5, a candidate on
// id 2 with boost 2.0 reaches 5.5 and wins over id 1; with boost 1.5 it only ties at 5.0 and id 1
// stays.
std::int64_t StreamingNemotronMultilingualAsrManager::chooseToken(const std::function<float(std::int64_t)>& value,
                                                                  std::int64_t count) {
    std::int64_t argmax = 0;
    // With no logits the reader is not called at all, and the function returns 0.
    float maximum = count > 0 ? value(0) : 0.0f;
    for (std::int64_t i = 1; i < count; ++i) {
        const auto x = value(i);
        // The strict comparison keeps the lowest id among equal maxima.
        if (x > maximum) {
            maximum = x;
            argmax = i;
        }
    }
    if (!vocabularyBias_ || count == 0) return argmax;
    float best = maximum;
    auto winner = argmax;
    for (const auto& candidate : vocabularyBias_->candidates()) {
        // A candidate id outside this output would make the reader run past the array.
        if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
        // The bonus goes on the raw logit. If the argmax is itself a candidate, its boosted value
        // becomes the mark the others have to beat, and no flip is logged when it wins.
        const auto boosted = value(candidate.tokenId) + candidate.boost;
        if (boosted > best) {
            best = boosted;
            winner = candidate.tokenId;
        }
    }
    // The environment setting is asked only after an actual flip, which spares ordinary steps the
    // lookup.
    if (winner != argmax && nemotronBiasLogEnabled()) {
        const auto piece = [this](std::int64_t id) {
            if (!tokenizer_) return std::string("?");
            return tokenizer_->rawToken(id).value_or("?");
        };
        const auto from = argmax == config_->blankIdx ? std::string("<blank>") : piece(argmax);
        // Both numbers are raw logits; the winner's is read again because `best` includes the
        // boost.
        std::cerr << "bias-flip: '" << from << "'(" << shortest(maximum) << ") -> '" << piece(winner) << "'("
                  << shortest(value(winner)) << ")\n";
    }
    return winner;
}

} // namespace norvox

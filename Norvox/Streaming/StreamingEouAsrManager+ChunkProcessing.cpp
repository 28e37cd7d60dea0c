// One window of the end-of-utterance engine: mel features, the cache-aware encoder, RNN-T
// decoding of the window's first encoder frames, the accumulated tokens, pieces and times, the
// partial callback, and the debounced end-of-utterance rule.
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <cmath>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t melBands = 128;

// Milliseconds of one decoded encoder frame, rounded half away from zero: 40, 80, 80.
std::int64_t frameDurationMs(StreamingChunkSize size) {
    // The shift, not the window, is divided by the decoded frames, because overlapping samples
    // belong to the next window's time: 5120 * 1000 / (4 * 16000) = 80 for ms320.
    const float shiftMs = static_cast<float>(shiftSamples(size)) * 1000.0f;
    return std::lround(
        shiftMs / (static_cast<float>(validOutputLen(size)) * static_cast<float>(StreamingEouAsrManager::sampleRate)));
}

std::shared_ptr<MLMultiArray> melInput(const std::vector<float>& features, std::int64_t frames) {
    auto array =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, melBands, frames}, MLMultiArrayDataType::float32);
    // The copy length comes from the vector and not from the shape, so `features` must hold no
    // more than 128 × `frames` values.
    std::memcpy(array->dataPointer(), features.data(), features.size() * sizeof(float));
    return array;
}

std::shared_ptr<MLMultiArray> lengthInput(std::int64_t length) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(length));
    return array;
}

} // namespace

std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(std::int64_t baseFrame,
                                                                           std::span<const int> tokenFrames,
                                                                           std::int64_t frameDurationMs) {
    std::vector<std::int64_t> times;
    times.reserve(tokenFrames.size());
    // With base frame 12, frames {0, 3} and 80 ms per frame the times are 960 and 1200.
    for (const int frame : tokenFrames)
        times.push_back((baseFrame + frame) * frameDurationMs);
    return times;
}

void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk) {
    // The tokenizer is not required: without one, ids and times still accumulate, but no pieces
    // are stored and neither callback runs.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    // No pre-emphasis carry-over between windows: the sample before each window counts as 0.
    const auto mel = melProcessor_.computeFlat(chunk, 0.0f);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    const MLDictionaryFeatureProvider input({
        {"audio_signal", MLFeatureValue(melInput(mel.mel, mel.numFrames))},
        {"audio_length", MLFeatureValue(lengthInput(mel.melLength))},
        {"pre_cache", MLFeatureValue(preCache_)},
        {"cache_last_channel", MLFeatureValue(cacheLastChannel_)},
        {"cache_last_time", MLFeatureValue(cacheLastTime_)},
        {"cache_last_channel_len", MLFeatureValue(cacheLastChannelLen_)},
    });
    const auto output = streamingEncoder_->prediction(input);
    // The encoder state has advanced even when the rest of the window fails.
    storeCacheOutputs(*output);
    const auto encoded = output->featureValue("encoded_output");
    if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Missing encoder output");

    const int valid = validOutputLen(chunkSize_);
    // Frames are counted over decoded ones only, `valid` per window. The fourth ms320 window has
    // processedChunks_ = 3 and starts at frame 12, which at 80 ms each is 960 ms, the same as 3
    // shifts of 5120 samples.
    const auto baseFrame = processedChunks_ * valid;
    const auto decoded =
        rnntDecoder_->decodeWithEOU(*encoded->multiArrayValue(), static_cast<int>(baseFrame), 0, valid);
    const bool hasTokens = !decoded.tokenIds.empty();

    // The ids go in before the callbacks below, since transcriptLocked() builds its text from this
    // list and must include the current window.
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_ && hasTokens) {
        // An id the vocabulary lacks is kept as a placeholder such as "<id:7>", so while a
        // tokenizer is loaded each id adds exactly one piece.
        for (const int id : decoded.tokenIds)
            accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
    }
    if (hasTokens) {
        const auto times = computeTokenTimestampsMs(baseFrame, decoded.tokenFrames, frameDurationMs(chunkSize_));
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    if (partialCallback_ && tokenizer_ && hasTokens) partialCallback_(transcriptLocked());

    // Advances by the shift, as the overlap is read again by the next window. This comes before
    // the rule so that the rule measures time up to the end of this window's shift.
    totalSamplesProcessed_ += shiftSamples(chunkSize_);
    applyEouRule(hasTokens, decoded.eouDetected);
    // Incremented last: the base frame above and the chunk number logged by applyEouRule() both
    // need the zero-based index of the current window.
    ++processedChunks_;
}

void StreamingEouAsrManager::storeCacheOutputs(const platform::coreml::MLFeatureProvider& output) {
    struct Slot {
        const char* name;
        Array* cache;
    };
    const Slot slots[] = {{"new_pre_cache", &preCache_},
                          {"new_cache_last_channel", &cacheLastChannel_},
                          {"new_cache_last_time", &cacheLastTime_},
                          {"new_cache_last_channel_len", &cacheLastChannelLen_}};
    // All present outputs are checked before any is stored, so a wrong one changes nothing.
    std::vector<std::pair<Array*, Array>> updates;
    for (const auto& slot : slots) {
        const auto value = output.featureValue(slot.name);
        // An output the encoder does not deliver leaves the cache of the previous window in use.
        if (!value) continue;
        const auto& array = value->multiArrayValue();
        // Dereferencing is allowed because processChunkAndDecode() has already checked that all
        // four caches exist.
        const auto& cache = **slot.cache;
        if (!array || array->dataType() != cache.dataType() || array->shape() != cache.shape()) {
            throw ASRError::processingFailed(std::string("Encoder output ") + slot.name + " does not match its cache " +
                                             platform::coreml::describeShape(cache.shape()));
        }
        updates.emplace_back(slot.cache, array);
    }
    // Only the pointers are replaced; the array data is not copied.
    for (auto& [cache, array] : updates)
        *cache = std::move(array);
}

// Runs once per window. A signal in a window without tokens starts a run, and every further window
// without tokens extends it, whether or not it signals again. With ms160 (80 ms per shift) and a
// debounce of 1280 ms, the end is confirmed 16 windows after the first signal; with a debounce of
// 0, in the signalling window itself.
void StreamingEouAsrManager::applyEouRule(bool decodedTokens, bool signal) {
    if (decodedTokens) {
        // Speech ends the pending run; a new run needs a new signal.
        eouFirstDetectedAt_.reset();
        return;
    }
    if (!eouDetected_ && (eouFirstDetectedAt_ || signal)) {
        // The first window of a run takes its own position as the start, so its elapsed time is 0.
        const auto first = eouFirstDetectedAt_.value_or(totalSamplesProcessed_);
        eouFirstDetectedAt_ = first;
        const auto elapsedMs = (totalSamplesProcessed_ - first) * 1000 / sampleRate;
        if (elapsedMs >= eouDebounceMs_) {
            // Cleared only by resetLocked(), so at most one end of utterance is confirmed between
            // two resets.
            eouDetected_ = true;
            // This is the moment of confirmation, not of the first signal: a run that began at
            // sample 12800 (800 ms) and lasted 1280 ms is recorded as 2080.
            const auto at = totalSamplesProcessed_ * 1000 / sampleRate;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(at) +
                         "ms)");
            accumulatedEouTimestampsMs_.push_back(at);
            if (eouCallback_ && tokenizer_) eouCallback_(transcriptLocked());
        }
        return;
    }
    if (signal && !eouFirstDetectedAt_) eouFirstDetectedAt_ = totalSamplesProcessed_;
}

} // namespace norvox

/*
 * Takes one chunk of samples through the loudness gate, mel front end, encoder and decoder, and
 * advances the stream only after decoding succeeded. While the chunk decodes, a worker thread may
 * already encode the next one; its result waits in prefetched_ for the next call. Encoder caches,
 * mel cache and decoder state are therefore held in locals, and a failure cuts the token lists
 * back so that the same chunk can be decoded again. A stateful encoder changes its state in place,
 * so that state is copied beforehand and restored on failure.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLStateAvailability.hpp"

#include <cmath>
#include <future>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

// An empty chunk counts as quiet; equality with the threshold as loud.
bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0;
    for (const auto sample : samples)
        sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size())) < threshold;
}

// What the prefetch worker is given: copies and shared references only, never the manager.
struct PrefetchJob {
    // An owned copy, so the worker does not depend on the caller's span staying valid.
    std::vector<float> samples;
    // The caches as they stand after the current chunk's encoder run, which is where the next
    // chunk has to start.
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLMultiArray> melCache;
    NemotronMelExtractor* melExtractor = nullptr; // the prefetch front end, used by the worker alone
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    std::int64_t promptId = 0;
    std::int64_t totalMelFrames = 0;
    std::int64_t melFeatures = 0;
    std::int64_t preEncodeCache = 0;
    // The current chunk's gate threshold; 0 or less means that no chunk is treated as quiet.
    float gateThreshold = 0;
};

// A copy of every buffer of a state, to put back when the prediction that changes it fails.
std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> saveState(platform::coreml::MLState& state) {
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> saved;
    for (const auto& description : state.descriptions()) {
        state.withMultiArray(description.name,
                             [&](MLMultiArray& buffer) { saved.emplace_back(description.name, buffer.copy()); });
    }
    return saved;
}

// Writes the saved elements back into the state's own buffers, so the same state object stays in
// use.
void restoreState(platform::coreml::MLState& state,
                  const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& saved) {
    for (const auto& entry : saved)
        state.withMultiArray(entry.first, [&entry](MLMultiArray& buffer) { buffer.copyElements(*entry.second); });
}

} // namespace

// One decode path is enough: any of the three fused networks alone, or the prediction and joint
// networks together.
bool StreamingNemotronMultilingualAsrManager::readyLocked() const {
    const auto& m = models_;
    const bool decodePath = m.decoderJoint || m.decoderJointNoEncProj || m.decoderJointArgmax || (m.decoder && m.joint);
    return melExtractor_ && m.encoder && decodePath;
}

// The clock's seconds as whole nanoseconds, 1.5 giving 1500000000; the counters use only
// differences between two readings.
std::uint64_t StreamingNemotronMultilingualAsrManager::nanos() const {
    return static_cast<std::uint64_t>(std::llround(clock_.uptime() * 1e9));
}

// The entry for callers that want partials delivered; rescueDecode() calls processChunkLocked()
// directly and reports its spliced result itself.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> chunk,
                                                           std::optional<std::span<const float>> next) {
    runDeliveringPartials([&] { processChunkLocked(chunk, next); });
}

// next is the audio that follows this chunk, if it is known; it is only used for encoding ahead,
// and without it the next call runs its own encoder.
void StreamingNemotronMultilingualAsrManager::processChunkLocked(std::span<const float> chunk,
                                                                 std::optional<std::span<const float>> next) {
    if (!melExtractor_ || !models_.encoder || !stream_.cacheChannel || !stream_.cacheTime || !stream_.cacheLen ||
        !stream_.hState || !stream_.cState || !tokenizer_) {
        throw ASRError::notInitialized();
    }
    // Counts every chunk that gets this far, including skipped and failed ones, whereas
    // processedChunks counts only decoded ones.
    ++counters_.chunkCount;
    const auto threshold = vadRmsThreshold();
    if (threshold > 0) {
        if (!isQuiet(chunk, threshold)) {
            // A loud chunk restarts the count. With a hangover of 3, the first two quiet chunks in
            // a row are still decoded, and the third and those after it are skipped until a loud
            // one comes.
            counters_.vadConsecutiveLowChunks = 0;
        } else if (++counters_.vadConsecutiveLowChunks >= vadHangoverChunks()) {
            ++counters_.vadSkipCount;
            // A skipped chunk still takes up stream time. Without this step, the tokens after a
            // pause would get times that are too early. The caches and the decoder state stay as
            // they were.
            output_.absoluteFrameBase += static_cast<std::int64_t>(chunk.size()) / samplesPerFrame;
            return;
        }
    }

    // Everything the chunk changes is staged and committed only once it has been decoded.
    auto cacheChannel = stream_.cacheChannel;
    auto cacheTime = stream_.cacheTime;
    auto cacheLen = stream_.cacheLen;
    auto melCache = stream_.melCache;
    Array encoded;
    Array encoderProj;
    const auto t0 = nanos();
    // The previous call has already encoded this chunk, and the caches in stream_ are then those
    // after it, not before it. Running the encoder again would feed the chunk in twice.
    const bool prefetchedChunk = prefetched_.encoded != nullptr;
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> savedState;
    const bool stateful = platform::coreml::MLStateAvailability::isAvailable() && stream_.encoderState;
    if (prefetchedChunk) {
        encoded = prefetched_.encoded;
        encoderProj = prefetched_.encoderProj;
        counters_.prepNanos += nanos() - t0;
    } else {
        // These are the chunk's own mel frames; prependMelCachePure() joins the cached ones in
        // front for the encoder input.
        const auto mel = melExtractor_->melSpectrogram(chunk);
        counters_.prepNanos += nanos() - t0;
        const auto t1 = nanos();
        MLDictionaryFeatureProvider::Dictionary inputs{
            {"mel", MLFeatureValue(prependMelCachePure(melCache, *mel, config_->totalMelFrames, config_->melFeatures,
                                                       config_->preEncodeCache))},
            {"mel_length", MLFeatureValue(FeatureArrays::int32Holding({1}, config_->totalMelFrames))},
            {"cache_len", MLFeatureValue(cacheLen)},
            {"prompt_id", MLFeatureValue(FeatureArrays::int32Holding({1}, language_.currentPromptId))},
        };
        const platform::coreml::MLPredictionOptions fresh;
        const auto& options = options_.encoder ? *options_.encoder : fresh;
        std::shared_ptr<const MLFeatureProvider> output;
        if (stateful) {
            // Must come before the prediction, which overwrites the state's buffers. Without the
            // copy, a retry would start from a state that already includes this chunk.
            savedState = saveState(*stream_.encoderState);
            try {
                output = models_.encoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)),
                                                     *stream_.encoderState, options);
            } catch (...) {
                restoreState(*stream_.encoderState, savedState);
                throw;
            }
        } else {
            // Only the encoder without a state takes these two caches as inputs; cache_len goes in
            // on both paths.
            inputs.emplace("cache_channel", MLFeatureValue(cacheChannel));
            inputs.emplace("cache_time", MLFeatureValue(cacheTime));
            output = compatPrediction(*models_.encoder, MLDictionaryFeatureProvider(std::move(inputs)), options);
        }
        // The prediction has succeeded, but its output may still be refused. The state has already
        // moved on by then, so this block needs its own restore.
        try {
            if (!stateful) {
                // A missing cache output is not an error here: the cache from before the chunk
                // stays in use.
                if (auto array = FeatureArrays::outputArray(*output, "cache_channel_out"))
                    cacheChannel = std::move(array);
                if (auto array = FeatureArrays::outputArray(*output, "cache_time_out")) cacheTime = std::move(array);
            }
            if (auto array = FeatureArrays::outputArray(*output, "cache_len_out")) cacheLen = std::move(array);
            encoded = FeatureArrays::outputArray(*output, "encoded");
            if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
            // The frame count is read from shape()[2] below, so a lower rank has to be refused
            // first.
            if (encoded->shape().size() < 3) {
                throw ASRError::processingFailed("\"encoded\" has rank " + std::to_string(encoded->shape().size()) +
                                                 ", expected 3");
            }
            encoderProj = FeatureArrays::outputArray(*output, "encoder_proj");
            counters_.encNanos += nanos() - t1;
            // Taken from this chunk's mel without the prepended cache, so the next chunk is
            // preceded by the newest frames.
            melCache = extractMelCachePure(*mel, config_->melFeatures, config_->preEncodeCache);
        } catch (...) {
            if (stateful) restoreState(*stream_.encoderState, savedState);
            throw;
        }
    }

    // The next chunk's mel and encoder run, on a worker thread while this chunk decodes.
    std::future<std::optional<PrefetchedChunkEncoding>> prefetch;
    const bool tripleStage = !platform::Environment::isSet("NORVOX_DISABLE_TRIPLE_STAGE");
    // A stateful encoder is excluded because running ahead would change the very state that a
    // failed decode must restore. The worker also needs its own mel extractor, separate from the
    // one used on this thread.
    if (next && tripleStage && !stateful && prefetchMelExtractor_) {
        // Built from the staged locals, not from stream_, which still holds the values from before
        // this chunk unless the chunk was prefetched.
        PrefetchJob job{{next->begin(), next->end()},
                        cacheChannel,
                        cacheTime,
                        cacheLen,
                        melCache,
                        prefetchMelExtractor_.get(),
                        models_.encoder,
                        language_.currentPromptId,
                        config_->totalMelFrames,
                        config_->melFeatures,
                        config_->preEncodeCache,
                        threshold};
        prefetch =
            std::async(std::launch::async, [job = std::move(job), this]() -> std::optional<PrefetchedChunkEncoding> {
                try {
                    // The gate may skip a quiet chunk without using up prefetched_, and the
                    // encoding would then be applied to the chunk after it. So nothing is encoded
                    // ahead for quiet audio.
                    if (job.gateThreshold > 0 && isQuiet(job.samples, job.gateThreshold)) return std::nullopt;
                    const auto mel = job.melExtractor->melSpectrogram(job.samples);
                    const auto output = compatPrediction(
                        *job.encoder,
                        MLDictionaryFeatureProvider({
                            {"mel", MLFeatureValue(prependMelCachePure(job.melCache, *mel, job.totalMelFrames,
                                                                       job.melFeatures, job.preEncodeCache))},
                            {"mel_length", MLFeatureValue(FeatureArrays::int32Holding({1}, job.totalMelFrames))},
                            {"cache_channel", MLFeatureValue(job.cacheChannel)},
                            {"cache_time", MLFeatureValue(job.cacheTime)},
                            {"cache_len", MLFeatureValue(job.cacheLen)},
                            {"prompt_id", MLFeatureValue(FeatureArrays::int32Holding({1}, job.promptId))},
                        }));
                    PrefetchedChunkEncoding result{FeatureArrays::outputArray(*output, "encoded"),
                                                   FeatureArrays::outputArray(*output, "encoder_proj"),
                                                   FeatureArrays::outputArray(*output, "cache_channel_out"),
                                                   FeatureArrays::outputArray(*output, "cache_time_out"),
                                                   FeatureArrays::outputArray(*output, "cache_len_out"),
                                                   extractMelCachePure(*mel, job.melFeatures, job.preEncodeCache)};
                    // Stricter than the direct path, which can keep an old cache: a result is only
                    // of use if all three caches have advanced with it. A missing encoder_proj is
                    // accepted.
                    if (!result.encoded || result.encoded->shape().size() < 3 || !result.cacheChannel ||
                        !result.cacheTime || !result.cacheLen) {
                        return std::nullopt;
                    }
                    return result;
                } catch (const std::exception& error) {
                    // The next chunk then runs its own encoder; failing here would decode this one twice.
                    logger_.warning(std::string("Next-chunk prefetch failed; the chunk will be encoded on its own: ") +
                                    error.what());
                    return std::nullopt;
                }
            });
    }

    const auto t2 = nanos();
    const auto frames = encoded->shape()[2];
    // Starts from the decoder state the last decoded chunk left; the decode functions work on this
    // local, and stream_ receives it at the commit.
    Hypothesis hypothesis{stream_.hState, stream_.cState, stream_.lastToken};
    std::vector<std::int64_t> newTokens;
    // Decoding appends straight to the shared lists, so the sizes from before are all that is
    // needed to take the new entries off again.
    const auto tokensBefore = output_.accumulatedTokenIds.size();
    const auto timingsBefore = output_.accumulatedTokenTimings.size();
    const auto languageBefore = language_.firstDetectedLanguage;
    try {
        // The speculative path needs the batched joint network, the prediction network and the
        // projected encoder output together; if one is missing or the path is disabled,
        // decodeFramesLocked() does the work.
        const bool speculative =
            !smartSpeculativeDisabledBy() && models_.jointNoEncProjBatched && models_.decoder && encoderProj;
        if (speculative) {
            speculativeLocked(encoded, encoderProj, frames, models_.decoder, models_.jointNoEncProjBatched, hypothesis,
                              newTokens);
        } else if (frames > 0) {
            decodeFramesLocked(encoded, encoderProj, frames, hypothesis, newTokens);
        }
    } catch (...) {
        // Lets the worker finish before anything is rolled back; its result is dropped, and a
        // retry starts a new prefetch. prefetched_ is left alone, so a chunk that was encoded
        // ahead keeps its encoding for the retry.
        if (prefetch.valid()) prefetch.wait();
        output_.accumulatedTokenIds.resize(tokensBefore);
        output_.accumulatedTokenTimings.resize(timingsBefore);
        language_.firstDetectedLanguage = languageBefore;
        if (stateful && !savedState.empty()) restoreState(*stream_.encoderState, savedState);
        throw;
    }

    // The chunk is decoded: commit it.
    counters_.decNanos += nanos() - t2;
    // Has to come before the new result is stored below, or it would wipe the next chunk's
    // encoding.
    if (prefetchedChunk) prefetched_ = Prefetched{};
    stream_.cacheChannel = cacheChannel;
    stream_.cacheTime = cacheTime;
    stream_.cacheLen = cacheLen;
    stream_.melCache = melCache;
    stream_.hState = hypothesis.h;
    stream_.cState = hypothesis.c;
    stream_.lastToken = hypothesis.token;
    if (prefetch.valid()) {
        // With a result, the caches move one chunk ahead while the decoder state and frame base
        // stay at this chunk, and the filled prefetched_ marks that. Without one, the caches set
        // above stay, and the next chunk is encoded from them in the normal way.
        if (auto result = prefetch.get()) {
            stream_.cacheChannel = result->cacheChannel;
            stream_.cacheTime = result->cacheTime;
            stream_.cacheLen = result->cacheLen;
            stream_.melCache = result->newMelCache;
            prefetched_.encoded = result->encoded;
            prefetched_.encoderProj = result->encoderProj;
        }
    }
    // Advances only after decoding, so this chunk's tokens are counted from its first frame: 28
    // frames on a base of 56 make the next chunk start at 84.
    output_.absoluteFrameBase += frames;
    ++output_.processedChunks;
    // A re-decode for the blank-span rescue reports only its spliced result.
    if (!newTokens.empty() && !rescue_.inBlankRescue) notePartialLocked();
}

} // namespace norvox

// One chunk of the English Nemotron engine: the chunk's mel frames behind the mel cache, the
// cache-aware encoder, greedy RNN-T decoding of every encoder frame (at most ten tokens a frame)
// with the fused network or the prediction and joint networks, the 80 ms token timings, and the
// partial callback. Everything the chunk changes is kept only once all of it succeeded.
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingArrayRoutines.hpp"
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using Array = std::shared_ptr<MLMultiArray>;

// Bounds the inner loop: a network that never answers blank would otherwise hold decoding on one
// frame forever.
constexpr int maxSymbolsPerFrame = 10;
// The length of one encoder frame; frame 25 of the stream starts at 25 * 0.08 = 2.0 s.
constexpr double frameSeconds = 0.08;

// The recurrent state and token one decode step leaves.
struct DecoderState {
    // The last emitted token, which is the input of the next step.
    std::int32_t token;
    Array h;
    Array c;
};

} // namespace

// The caller holds operationLock_ and passes one full chunk. Results gather in locals until the
// end, so a failing network leaves the caches, decoder state and transcript as they were;
// decodeWholeChunks relies on this when it keeps a failed chunk for another try.
void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
    // melCache_ is not required, since it is null for the first chunk after resetStates().
    // decoderJoint_ and tokenizer_ may be missing too: decoding then uses the two separate
    // networks, or leaves the token texts empty.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !hState_ || !cState_) {
        throw ASRError::notInitialized();
    }
    const auto preEncodeCache = static_cast<std::int64_t>(config_.preEncodeCache);
    const auto chunkMel = melExtractor_->melSpectrogram(samples);
    const MLDictionaryFeatureProvider encoderInput({
        {"mel", MLFeatureValue(StreamingArrayRoutines::prependMelCache(melCache_.get(), *chunkMel, preEncodeCache,
                                                                       config_.totalMelFrames))},
        {"mel_length", MLFeatureValue(FeatureArrays::int32Holding({1}, config_.totalMelFrames))},
        {"cache_channel", MLFeatureValue(cacheChannel_)},
        {"cache_time", MLFeatureValue(cacheTime_)},
        {"cache_len", MLFeatureValue(cacheLen_)},
    });
    const auto encoderOutput = encoder_->prediction(encoderInput);
    // An absent cache output keeps the old cache.
    auto nextChannel = FeatureArrays::outputArray(*encoderOutput, "cache_channel_out");
    auto nextTime = FeatureArrays::outputArray(*encoderOutput, "cache_time_out");
    auto nextLen = FeatureArrays::outputArray(*encoderOutput, "cache_len_out");
    const auto encoded = FeatureArrays::outputArray(*encoderOutput, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    StreamingArrayRoutines::checkPlane(*encoded, "encoded");
    // Taken from this chunk's own mel frames, for the next chunk to be prefixed with. It waits in
    // a local because decoding can still fail.
    auto nextMelCache = StreamingArrayRoutines::extractMelCache(*chunkMel, preEncodeCache);

    const auto frames = encoded->shape()[2];
    // Starts from the members' arrays without copying them. Steps replace the pointers in `state`,
    // so hState_ and cState_ still name the old arrays if a later step throws.
    DecoderState state{lastToken_, hState_, cState_};
    std::vector<int> newIds;
    std::vector<TokenTiming> newTimings;
    for (std::int64_t t = 0; t < frames; ++t) {
        // The same encoder column serves every step of the frame; time advances only on a blank or
        // once the symbol limit is reached.
        const auto step = StreamingArrayRoutines::extractColumn(*encoded, t, "encoded");
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            const auto token = MLFeatureValue(FeatureArrays::int32Holding({1, 1}, state.token));
            const auto tokenLength = MLFeatureValue(FeatureArrays::int32Holding({1}, 1));
            Array logits, h, c;
            // The fused network does in one prediction what the other branch does in two. Both
            // branches must leave `logits`, `h` and `c` set for the shared code below.
            if (decoderJoint_) {
                const auto output = decoderJoint_->prediction(MLDictionaryFeatureProvider({
                    {"token", token},
                    {"token_length", tokenLength},
                    {"h_in", MLFeatureValue(state.h)},
                    {"c_in", MLFeatureValue(state.c)},
                    {"encoder", MLFeatureValue(step)},
                }));
                logits = FeatureArrays::outputArray(*output, "logits");
                h = FeatureArrays::outputArray(*output, "h_out");
                c = FeatureArrays::outputArray(*output, "c_out");
                if (!logits || !h || !c) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                const auto prediction = decoder_->prediction(MLDictionaryFeatureProvider({
                    {"token", token},
                    {"token_length", tokenLength},
                    {"h_in", MLFeatureValue(state.h)},
                    {"c_in", MLFeatureValue(state.c)},
                }));
                const auto decoderOut = FeatureArrays::outputArray(*prediction, "decoder_out");
                h = FeatureArrays::outputArray(*prediction, "h_out");
                c = FeatureArrays::outputArray(*prediction, "c_out");
                if (!decoderOut || !h || !c) throw ASRError::processingFailed("Decoder failed");
                // One token went in, so column 0 of the prediction network's output is the one to
                // join with the encoder frame.
                const auto output = joint_->prediction(MLDictionaryFeatureProvider({
                    {"encoder", MLFeatureValue(step)},
                    {"decoder", MLFeatureValue(StreamingArrayRoutines::extractColumn(*decoderOut, 0, "decoder_out"))},
                }));
                logits = FeatureArrays::outputArray(*output, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            const auto best = StreamingArrayRoutines::argmax(*logits, logitsScratch_);
            // A blank ends the frame and leaves the state as it was before the step.
            if (best == config_.blankIdx) break;
            // The index is wider than a token id, and the casts below would silently change a
            // value beyond 32 bits.
            if (best > std::numeric_limits<std::int32_t>::max()) {
                throw ASRError::processingFailed("logits index " + std::to_string(best) + " is not a token id");
            }
            const auto id = static_cast<int>(best);
            // Times count from the last reset, not from the chunk: with a base of 50 and t = 3 the
            // token starts at 53 * 0.08 = 4.24 s. Tokens of the same frame share one start.
            const double start = static_cast<double>(absoluteFrameBase_ + t) * frameSeconds;
            newIds.push_back(id);
            // An id the tokenizer does not know gets an empty text. The final 1.0 is a constant
            // and is not derived from the logits.
            newTimings.push_back({tokenizer_ ? tokenizer_->rawToken(id).value_or("") : std::string(), id, start,
                                  start + frameSeconds, 1.0f});
            // Only an emitted token moves the decoder on; its id and new state feed the next step,
            // in this frame or a later one.
            state = {static_cast<std::int32_t>(id), std::move(h), std::move(c)};
        }
    }

    // The whole chunk succeeded: keep its effects.
    if (nextChannel) cacheChannel_ = std::move(nextChannel);
    if (nextTime) cacheTime_ = std::move(nextTime);
    if (nextLen) cacheLen_ = std::move(nextLen);
    melCache_ = std::move(nextMelCache);
    {
        // The getters read under this lock alone, so ids and timings are added together and a
        // reader sees whole chunks.
        const std::lock_guard lock(stateLock_);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newIds.begin(), newIds.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), newTimings.begin(), newTimings.end());
    }
    // Counts every frame, also those without tokens, so later timings stay aligned with the audio.
    // After two chunks of 14 frames the next one starts at 28 * 0.08 = 2.24 s.
    absoluteFrameBase_ += frames;
    lastToken_ = state.token;
    hState_ = std::move(state.h);
    cState_ = std::move(state.c);
    ++processedChunks_;
    // Runs on the processing thread with operationLock_ held but stateLock_ released, so the
    // callback can call getPartialTranscript(). Reading the ids here needs no stateLock_, as their
    // writers hold operationLock_ as well. A chunk without new tokens makes no call.
    if (!newIds.empty() && partialCallback_ && tokenizer_) partialCallback_(transcriptLocked());
}

} // namespace norvox

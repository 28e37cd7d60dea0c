/*
 * Finds speech in a whole signal in two passes. silenceProbabilities first cuts the audio into
 * overlapping pieces, and chunkSilence runs each through the preprocessor and the scorer to get
 * one silence probability per frame. decide then walks the joined probabilities once, with a
 * sliding vote and a small state machine, and emits segments in milliseconds. detect holds the
 * lock over both passes, and decide keeps its state in locals, so nothing carries over from one
 * signal to the next.
 */
#include "Norvox/VAD/FsmnVadManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Decision constants, in frames unless said otherwise.
constexpr float speechFrameLimit = 0.2f; // silence probability at or below which a frame votes speech
constexpr int window = 20;               // votes summed
constexpr int riseVotes = 15;            // a sum of at least this starts speech
constexpr int stayVotes = 15;            // speech needs a sum above this to go on
constexpr std::int64_t startLookback = 35;
constexpr std::int64_t endSilenceFrames = 80;
// A segment closes on the 80th silent frame but ends 70 frames before it. If the last speech frame
// is 199, it closes at frame 279 and ends at 209, which is 2090 ms.
constexpr std::int64_t endPlacedBack = 70;
constexpr std::int64_t forcedCutFrames = 6000;
constexpr std::int64_t msPerFrame = 10;

// Only an array that passes this test may be copied or indexed as a plain run of floats; others
// are read through value().
bool isPackedFloat32(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous() && !array.hasNegativeStride();
}

std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& output, const char* name,
                                          const char* missing) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(missing);
    return value->multiArrayValue();
}

// Picks the smallest scorer length that holds the frames: 600 frames give 1024. Counts above the
// last bucket must be rejected beforehand, as chunkSilence does.
std::int64_t bucketFor(std::int64_t frames) {
    for (const auto bucket : FsmnVadManager::buckets) {
        if (bucket >= frames) return bucket;
    }
    return FsmnVadManager::buckets.back();
}

} // namespace

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const VadLoadOptions& options) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::downloadAndLoad(options));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioFile) {
    return detect(AudioConverter().resampleAudioFile(audioFile));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    const std::lock_guard lock(operationLock_);
    return decide(silenceProbabilities(audio));
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<float> silence;
    std::int64_t start = 0;
    while (start < n) {
        const auto end = std::min(n, start + pieceLength);
        const auto piece =
            chunkSilence(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // The first two frames of a later piece repeat the last two already stored, so dropping
        // them keeps index i equal to frame i of the signal.
        const std::size_t skip = start == 0 ? 0 : pieceOverlapFrames;
        // No new frames, as with a very short tail, ends the pass with what is known so far.
        if (piece.size() <= skip) break;
        silence.insert(silence.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
        if (start + pieceLength >= n) break;
        // The next piece starts two frames before the end of what is known and drops them.
        const auto next = (static_cast<std::int64_t>(silence.size()) - pieceOverlapFrames) * frameHop;
        // The position comes from the frames really produced: 3050 from the first piece give (3050
        // - 2) * 160 = 487680. Two frames would give 0, and without this check the loop would
        // repeat the same piece forever.
        if (next <= start) {
            throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(piece.size()) +
                                             " frames for " + std::to_string(end - start) +
                                             " samples, too few to move on");
        }
        start = next;
    }
    return silence;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> piece) const {
    const auto n = static_cast<std::int64_t>(piece.size());
    // Samples are scaled to the 16-bit range, so 0.5 becomes 16384.
    auto waveform = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, n}, MLMultiArrayDataType::float32);
    std::transform(piece.begin(), piece.end(), static_cast<float*>(waveform->dataPointer()),
                   [](float sample) { return sample * 32768.0f; });
    const auto preprocessed = models_.preprocessor->prediction(
        platform::coreml::MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    const auto features = arrayOutput(*preprocessed, "features", "FSMN-VAD preprocessor produced no `features`");
    if (features->shape().size() < 2) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor features have shape " +
                                         platform::coreml::describeShape(features->shape()) +
                                         ", expected [1, frames, 400]");
    }
    const auto frames = features->shape()[1];
    // Not an error: the caller sees an empty piece and stops.
    if (frames == 0) return {};
    // The scorer's input holds at most the largest bucket; more frames would overrun it.
    if (frames > buckets.back()) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " frames; the scorer takes at most " + std::to_string(buckets.back()));
    }
    const auto values = frames * featureWidth;
    // Guards the copy below, which reads this many values whatever the shape claims.
    if (features->count() < values) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(features->count()) +
                                         " feature values for " + std::to_string(frames) + " frames, expected " +
                                         std::to_string(values));
    }

    const auto bucket = bucketFor(frames);
    // Frames beyond the real count only fill up the bucket; their scores are never read.
    auto feats =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, bucket, featureWidth}, MLMultiArrayDataType::float32);
    auto* target = static_cast<float*>(feats->dataPointer());
    if (isPackedFloat32(*features)) {
        std::memcpy(target, features->dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < values; ++i)
            target[i] = static_cast<float>(features->value(i));
    }
    const auto scored =
        models_.scorer->prediction(platform::coreml::MLDictionaryFeatureProvider({{"feats", MLFeatureValue(feats)}}));
    const auto scores = arrayOutput(*scored, "scores", "FSMN-VAD scorer produced no `scores`");
    const auto& shape = scores->shape();
    // Ensures that every index read below exists. The scorer may return more rows than asked,
    // since its input was padded to the bucket.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frames || shape[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer produced scores of shape " +
                                         platform::coreml::describeShape(shape) + " for " + std::to_string(frames) +
                                         " frames, expected [1, at least " + std::to_string(frames) + ", classes]");
    }

    std::vector<float> silence(static_cast<std::size_t>(frames));
    const auto classes = shape[2];
    const auto* data = static_cast<const float*>(scores->dataPointer());
    const bool packed = isPackedFloat32(*scores);
    // Class 0 is the first value of each row, so in packed data row i starts at i * classes.
    for (std::int64_t i = 0; i < frames; ++i)
        silence[static_cast<std::size_t>(i)] =
            packed ? data[i * classes] : static_cast<float>(scores->value({0, i, 0}));
    return silence;
}

// `speech` is the smoothed state of the current frame, while `open` says a segment has begun and
// not yet been emitted. They differ during a pause: speech is false, but the segment stays open
// until the pause is long enough.
std::vector<FsmnVadSegment> FsmnVadManager::decide(const std::vector<float>& silence) {
    std::array<int, window> votes{};
    int sum = 0;
    bool speech = false;
    bool open = false;
    std::int64_t start = 0;
    std::int64_t silentFrames = 0;
    std::vector<FsmnVadSegment> segments;
    const auto count = static_cast<std::int64_t>(silence.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const int vote = silence[static_cast<std::size_t>(i)] <= speechFrameLimit ? 1 : 0; // NaN votes 0
        // The slot holds the vote from 20 frames ago, so replacing it keeps the sum current
        // without adding up the window again. The zeros at the start count as silence.
        auto& slot = votes[static_cast<std::size_t>(i % window)];
        sum += vote - slot;
        slot = vote;
        if (!speech && sum >= riseVotes) {
            speech = true;
        } else if (speech && sum <= stayVotes) {
            speech = false;
        }

        if (speech) {
            if (!open) {
                open = true;
                // The vote reacts late, so the start is moved back. If the first 15 frames all
                // vote speech, the sum reaches 15 at frame 14 and the start is clamped to 0.
                start = std::max<std::int64_t>(0, i - startLookback);
            }
            // Any speech frame restarts the count, so only an unbroken pause closes a segment.
            silentFrames = 0;
        } else if (open && ++silentFrames >= endSilenceFrames) {
            segments.push_back({start * msPerFrame, (i - endPlacedBack) * msPerFrame});
            open = false;
            continue;
        }
        // Bounds a segment at 60 s. The votes are kept, so continuing speech reopens on the next
        // frame: a cut at frame 6000 is followed by a start at 6001 - 35 = 5966, which is the
        // overlap.
        if (open && i - start >= forcedCutFrames) {
            segments.push_back({start * msPerFrame, i * msPerFrame});
            open = false;
            speech = false;
        }
    }
    // Speech still open when the audio ends runs to the end of the last frame, with no pause
    // needed.
    if (open) segments.push_back({start * msPerFrame, count * msPerFrame});
    return segments;
}

} // namespace norvox

/*
 * Turns audio into per-speaker probabilities chunk by chunk, and probabilities into segments. The
 * streaming calls go through drain, which pulls chunks from frontend_; processComplete computes
 * the mel features of a whole recording and cuts them with a Nemotron3FeatureLoader. Both paths
 * end in runChunk, where the model reads state_ and the updater then works on that same state, so
 * chunks must run in time order. processComplete and step share state_ with the stream: the first
 * discards an open stream, and a step taken in the middle of one affects its later chunks.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Diarizer.hpp"

#include "Norvox/Diarization/CountArithmetic.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "Norvox/Diarization/Nemotron3/StageStopwatch.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace norvox {
namespace {

// Whether any mask entry of mel frames [from, to) is speech; frames past the mask are not.
bool holdsSpeech(const std::vector<bool>& mask, std::int64_t from, std::int64_t to) {
    const auto end = std::min<std::int64_t>(to, static_cast<std::int64_t>(mask.size()));
    for (auto i = std::max<std::int64_t>(from, 0); i < end; ++i)
        if (mask[static_cast<std::size_t>(i)]) return true;
    return false;
}

} // namespace

// Members initialise in their declaration order, which must keep config_ and models_ ahead of
// updater_, state_ and frontend_: the updater takes its silence embedding from the models_ member,
// since the parameter has been moved from by then.
Nemotron3Diarizer::Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models)
    : config_(config), models_(std::move(models)), updater_(config_, models_.silenceEmbedding()), state_(config_),
      logger_("Nemotron3Diarizer"), frontend_(config_),
      wholeRecordingMel_(Nemotron3StreamingFrontend::melOptions(Nemotron3StreamingFrontend::preemph)) {}

void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    warnedAfterFinish_ = false;
    streamedFrameCount_ = 0;
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) {
        // An empty append neither logs nor uses up the single warning, so the first call that
        // really loses samples is the one reported.
        if (!warnedAfterFinish_ && !samples.empty())
            logger_.warning("Dropping " + std::to_string(samples.size()) +
                            " samples appended after finishStream(); call reset() to start a new stream");
        warnedAfterFinish_ = warnedAfterFinish_ || !samples.empty();
        return;
    }
    frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return drain(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (streamFinished_) return {};
    streamFinished_ = true;
    return drain(true);
}

// Shared loop of processBufferedAudio and finishStream. `final` is handed to the front end and
// also turns on the cut to the mel frame count.
std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::drain(bool final) {
    std::vector<Nemotron3ChunkResult> results;
    while (auto chunk = frontend_.nextChunk(final)) {
        auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, nullptr);
        if (final) {
            // The stream never yields more frames than it has mel frames.
            const auto available = frontend_.melFramesComputed() - streamedFrameCount_;
            // With 100 mel frames computed and 96 already streamed, a last result of 8 frames is
            // cut to 4. Probabilities are frame-major, so shrinking the vector drops the latest
            // frames and leaves the earlier ones in place.
            if (available < result.frameCount) {
                result.frameCount = std::max<std::int64_t>(available, 0);
                result.probabilities.resize(static_cast<std::size_t>(result.frameCount * result.numSpeakers));
            }
        }
        // Counted after the cut, so that the next pass of the loop compares against what was
        // really returned.
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel, nullptr);
}

// One model call followed by the state update. `profile` is null for streaming and step;
// processComplete passes its own to add up the timings.
Nemotron3ChunkResult Nemotron3Diarizer::runChunk(std::span<const float> features, std::int64_t length,
                                                 std::int64_t leftOffset, std::int64_t rightOffset,
                                                 PipelineProfile* profile) {
    const auto sub = config_.subsamplingFactor;
    StageStopwatch clock;
    const auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                           : models_.run(features, length, state_, config_);
    const double inference = clock.lap();
    // Offsets go from mel frames to encoder frames: the left one rounds to nearest, the right one
    // rounds up. With sub 8, a left offset of 3 gives 0 and 4 gives 1, while a right offset of 9
    // gives 2.
    const auto lc = (leftOffset + sub / 2) / sub, rc = (rightOffset + sub - 1) / sub;
    auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                  output.highResPredictions, lc, rc);
    if (profile) {
        profile->inferenceSeconds += inference;
        profile->inputPrepSeconds += output.inputPrepSeconds;
        profile->predictSeconds += output.predictSeconds;
        profile->readbackSeconds += output.readbackSeconds;
        profile->stateUpdateSeconds += clock.lap();
    }
    return result;
}

Nemotron3Diarizer::CompleteResult
Nemotron3Diarizer::processComplete(std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask) {
    // The recording must start from a fresh state, or speakers cached from earlier audio would
    // influence it.
    reset();
    StageStopwatch total, clock;
    PipelineProfile profile;
    auto mel = wholeRecordingMel_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    profile.melSeconds = clock.lap();
    const std::int64_t F = mel.melLength, S = mel.numFrames, n = config_.numSpeakers, sub = config_.subsamplingFactor;
    Nemotron3FeatureLoader loader(config_, std::move(mel.mel), F, S);
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(F * n));

    // A chunk does not carry its position, so coreStart repeats the loader's own stepping,
    // including the clamp to F. The two must stay in step for the mask to be tested on the right
    // frames.
    const auto coreMel = config_.chunkLen * sub, E = config_.chunkEncFrames();
    std::int64_t coreStart = 0;
    while (true) {
        // Drops the time spent since the last lap so that the slice time covers loader.next()
        // alone.
        clock.lap();
        auto chunk = loader.next();
        profile.chunkSliceSeconds += clock.lap();
        if (!chunk) break;
        const auto coreEnd = std::min(F, coreStart + coreMel);
        if (speechMask && !holdsSpeech(*speechMask, coreStart, coreEnd)) {
            const auto lc = (chunk->leftOffset + sub / 2) / sub, rc = (chunk->rightOffset + sub - 1) / sub;
            // Zeros must still be added for a skipped chunk, or later frames would move earlier in
            // time. With sub 8, E 14, length 112, left 8 and right 56, lc is 1 and rc is 7, so
            // frames is min(14 - 1 - 7, 14 - 1) = 6. An upsampleFactor of 8 makes that 48 rows,
            // one for each mel frame of the core.
            const auto frames = std::min(E - lc - rc, std::max<std::int64_t>(ceilDivide(chunk->length, sub) - lc, 0));
            probabilities.resize(probabilities.size() + static_cast<std::size_t>(config_.upsampleFactor *
                                                                                 std::max<std::int64_t>(frames, 0) * n),
                                 0.0f);
            ++profile.skippedChunks;
        } else {
            const auto result =
                runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, &profile);
            clock.lap();
            probabilities.insert(probabilities.end(), result.probabilities.begin(), result.probabilities.end());
            profile.outputAppendSeconds += clock.lap();
            ++profile.chunkCount;
        }
        // Advances for skipped and processed chunks alike.
        coreStart = coreEnd;
    }
    profile.totalSeconds = total.lap();
    // Stored at the end, so a run that throws leaves the previous profile in place.
    lastProfile_ = profile;
    // Rounding up to whole encoder frames can give the last chunk more rows than it has mel
    // frames, so the total is capped at S.
    const auto frameCount = std::min(static_cast<std::int64_t>(probabilities.size()) / n, S);
    probabilities.resize(static_cast<std::size_t>(frameCount * n));
    return {std::move(probabilities), frameCount};
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                          std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    if (frameCount < 0 || numSpeakers < 0)
        throw Nemotron3Error::invalidState("segments of " + std::to_string(frameCount) + " frames of " +
                                           std::to_string(numSpeakers) + " speakers");
    const auto available = static_cast<std::int64_t>(probabilities.size());
    // Dividing instead of multiplying keeps a huge frameCount from overflowing. With 80 values and
    // 8 speakers, 10 frames pass and 11 throw. Zero speakers skip the check and give an empty
    // result.
    if (numSpeakers > 0 && frameCount > available / numSpeakers)
        throw Nemotron3Error::invalidState(std::to_string(available) + " probabilities for " +
                                           std::to_string(frameCount) + " frames of " + std::to_string(numSpeakers) +
                                           " speakers");
    std::vector<Nemotron3Segment> found;
    // `end` is exclusive: a run over frames 10 to 34 arrives as 10 and 35, and at 0.01 s per frame
    // lasts 0.25 s.
    const auto report = [&](std::int64_t speaker, std::int64_t start, std::int64_t end) {
        if (minDurationSeconds <= frameSeconds * static_cast<float>(end - start))
            found.push_back(
                {speaker, frameSeconds * static_cast<float>(start), frameSeconds * static_cast<float>(end)});
    };
    for (std::int64_t j = 0; j < numSpeakers; ++j) {
        // Holds the first frame of the run now open, and is empty between runs.
        std::optional<std::int64_t> start;
        for (std::int64_t i = 0; i < frameCount; ++i) {
            const bool active = probabilities[static_cast<std::size_t>(i * numSpeakers + j)] > threshold;
            if (active && !start) start = i;
            if (!active && start) {
                report(j, *start, i);
                start.reset();
            }
        }
        // A run that is still active at the last frame has no inactive frame to close it.
        if (start) report(j, *start, frameCount);
    }
    std::stable_sort(found.begin(), found.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return found;
}

} // namespace norvox

/*
 * Decodes a recording into per-frame class log-probabilities and 0/1 speaker weights by running a
 * segmentation model over sliding windows. `process` first runs a warm-up prediction, then lets
 * one `WindowFiller` cut the windows, packs them into batches and predicts each batch. Every frame
 * is normalised, its best class is mapped to speakers through `powerset`, and the rows are
 * appended to one growing `SegmentationOutput`. Windows are handled in ascending order throughout:
 * the filler reuses the previous window's samples, and the output rows are located by window
 * index. `Statistics` gathers figures beside this path and affects nothing but the log.
 */
#include "Norvox/Diarization/Offline/OfflineSegmentationProcessor.hpp"

#include "Norvox/Diarization/DiarizerArrays.hpp"
#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Foundation/Logging/LogConsole.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace norvox {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

namespace {

using Clock = std::chrono::steady_clock;
// Sizes the statistics arrays and caps the index into `powerset`, so it has to equal the number of
// rows there.
constexpr std::int64_t classTable = 8; // entries of the powerset table
// Lower bounds for the winning probability. The counts are cumulative: a frame at 0.96 is counted
// under 0.5, 0.7, 0.8, 0.9 and 0.95.
constexpr std::array<double, 9> buckets{0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

// Puts the names in quotes inside brackets, so two names a and b become ["a", "b"] and no names
// become [].
std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// What the run saw, for its debug lines only.
struct Statistics {
    // Frames won by each class. A winner past the table is left out here but still counted in
    // `frames`.
    std::array<std::int64_t, classTable> histogram{};
    std::array<double, classTable> probabilitySums{};
    std::int64_t frames = 0;
    std::int64_t speechFrames = 0; // frames with an active speaker
    // Minimum and maximum start at the opposite ends of the 0 to 1 range, so the first speech
    // frame replaces both.
    double winningSum = 0, winningMin = 1.0, winningMax = 0.0;
    std::array<std::int64_t, buckets.size()> atLeast{};
    double emptyOnSpeech = 0; // p(class 0) summed over speech frames
    // Frames whose probability of not being class 0 reaches the onset. This can differ from
    // `speechFrames`: with probabilities 0.4, 0.3 and 0.3 class 0 wins, so it is no speech frame,
    // yet 1 - 0.4 = 0.6 passes an onset of 0.5.
    std::int64_t maskSpeechFrames = 0;

    // Takes one decoded frame. `winner` must index `probabilities`, and `anySpeaker` must come
    // from the powerset row chosen for that winner; class 0 is the row without speakers.
    void add(const std::vector<float>& probabilities, std::size_t winner, bool anySpeaker, float onset) {
        ++frames;
        if (winner < classTable) ++histogram[winner];
        for (std::size_t c = 0; c < probabilities.size() && c < classTable; ++c)
            probabilitySums[c] += probabilities[c];
        const double empty = probabilities.empty() ? 0.0 : probabilities[0];
        if (anySpeaker) {
            const double p = probabilities[winner];
            ++speechFrames;
            winningSum += p;
            winningMin = std::min(winningMin, p);
            winningMax = std::max(winningMax, p);
            for (std::size_t b = 0; b < buckets.size(); ++b)
                atLeast[b] += p >= buckets[b] ? 1 : 0;
            emptyOnSpeech += empty;
        }
        // The clamp absorbs rounding in the exponentials, which can push p(class 0) slightly above
        // 1 and the difference below 0.
        if (std::clamp(1.0 - empty, 0.0, 1.0) >= onset) ++maskSpeechFrames;
    }

    // Each group of lines is skipped while its count is zero, which avoids a division by zero and
    // keeps the untouched starting minimum and maximum out of the log.
    void log(const AppLogger& logger, std::int64_t windows, std::int64_t framesPerWindow, double frameDuration) const {
        if (frames >= 1) {
            // Everything not won by class 0 is speech, including winners past the table, because
            // those are mapped to the last powerset row, which has speakers.
            const auto speech = frames - histogram[0];
            logger.debug(
                "Segmentation histogram: speechFrames=" + std::to_string(speech) +
                " totalFrames=" + std::to_string(frames) +
                " speechRatio=" + platform::decimalText(static_cast<double>(speech) / static_cast<double>(frames), 3) +
                " avgNonSpeechProb=" + platform::decimalText(probabilitySums[0] / static_cast<double>(frames), 3));
        }
        // Windows times frames counts audio once for each window that covers it. The seconds below
        // are summed the same way, so with 10 s windows every 2 s a moment of speech can count
        // five times.
        const auto grid = windows * framesPerWindow;
        if (maskSpeechFrames >= 1 && grid >= 1) {
            logger.debug("Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
                         std::to_string(grid) + " (ratio=" +
                         platform::decimalText(static_cast<double>(maskSpeechFrames) / static_cast<double>(grid), 3) +
                         ", speechSeconds≈" +
                         platform::decimalText(static_cast<double>(maskSpeechFrames) * frameDuration, 1) + "s)");
        }
        if (speechFrames >= 1) {
            const auto n = static_cast<double>(speechFrames);
            logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) + ", avg=" +
                         platform::decimalText(winningSum / n, 3) + ", min=" + platform::decimalText(winningMin, 3) +
                         ", max=" + platform::decimalText(winningMax, 3));
            std::string distribution = "Winning probability distribution ";
            for (std::size_t b = 0; b < buckets.size(); ++b)
                distribution +=
                    (b ? ", ≥" : "≥") + platform::decimalText(buckets[b], 3) + ":" + std::to_string(atLeast[b]);
            logger.debug(distribution);
            logger.debug("Empty-class probability on speech frames: avg=" +
                         platform::decimalText(emptyOnSpeech / n, 3));
        }
    }
};

// The output the processor reads: "segments", else "log_prob", else the first array output.
std::shared_ptr<MLMultiArray> scoresOutput(const platform::coreml::MLFeatureProvider& output,
                                           const platform::coreml::MLModelDescription& description) {
    // A named output that exists but holds no array is passed over, and the search goes on with
    // the next name.
    for (const char* name : {"segments", "log_prob"}) {
        if (const auto value = output.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    }
    // Declared outputs come first, in the order of the model description; names found only in the
    // prediction follow. This makes the fallback choice follow the declaration when there is one.
    std::vector<std::string> names;
    for (const auto& declared : description.outputDescriptions)
        names.push_back(declared.name);
    for (const auto& name : output.featureNames()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const auto& name : names) {
        if (const auto value = output.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    }
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " + listText(output.featureNames()));
}

// Fills the window buffer for the window at `start`: from the previous window's overlap when it
// directly precedes this one, else from scratch. Reads only samples not yet in the buffer.
class WindowFiller {
public:
    // Keeps a reference to the source, which must outlive the filler, and reads the sample count
    // once, so the length is taken as fixed for the run.
    WindowFiller(const AudioSampleSource& source, std::int64_t window, std::int64_t step)
        : source_(source), total_(source.sampleCount()), window_(window), step_(step),
          buffer_(static_cast<std::size_t>(window), 0.0f) {}

    // Returns the internal buffer, which the next call overwrites, so the caller has to copy the
    // samples out first. `start` must lie before the end of the source, since the full read below
    // computes its length from `total_ - start`.
    const std::vector<float>& fill(std::int64_t start) {
        // Samples shared with the previous window. With a window of 10 and a step of 2, 8 are
        // kept: slots 2 to 9 move to 0 to 7, and samples from `start + 8` fill slots 8 and 9.
        const auto keep = window_ - step_;
        if (step_ < window_ && previous_ && *previous_ + step_ == start) {
            // Source and target overlap whenever the kept part is longer than the step, which
            // rules out memcpy.
            std::memmove(buffer_.data(), buffer_.data() + step_, static_cast<std::size_t>(keep) * sizeof(float));
            // The freed tail still holds old samples after the move. Zeroing it makes a window
            // that runs past the end of the recording finish in silence.
            std::fill(buffer_.begin() + keep, buffer_.end(), 0.0f);
            const auto from = start + keep;
            // Limits the read to what the source still has. With 11 samples in total and `from` at
            // 10, one sample is read and the second slot stays zero; past the end the count is 0
            // and nothing is read.
            const auto count = std::min(std::max<std::int64_t>(total_ - from, 0), step_);
            if (count > 0) source_.copySamples(buffer_.data() + keep, from, count);
        } else {
            // Used for the first window, for a start that does not follow the previous one by
            // exactly one step, and when the step leaves no overlap.
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
            source_.copySamples(buffer_.data(), start, std::min(total_ - start, window_));
        }
        // Set after the copy, so a read that throws does not record this start as the buffer's
        // content.
        previous_ = start;
        return buffer_;
    }

private:
    const AudioSampleSource& source_;
    std::int64_t total_, window_, step_;
    std::vector<float> buffer_;
    // Start of the window now in the buffer; empty until the first fill, which forces a full read.
    std::optional<std::int64_t> previous_;
};

// Room for every window's rows at once, so a long recording's tables are allocated once
// instead of growing by copies; skipped when the sizes would not fit.
void reserveWindows(SegmentationOutput& output, std::int64_t windows, std::int64_t frames, std::int64_t classes) {
    // The limits are tested by division because the products themselves could overflow. `frames`
    // must be at least 1, which `process` checks before calling, or the second divisor would be
    // zero.
    const auto limit = static_cast<std::int64_t>(std::vector<float>().max_size());
    // The same test covers both tables, so it uses the wider row: with 7 classes and 3 speakers
    // the width is 7.
    const auto width = std::max<std::int64_t>(classes, OfflineSegmentationProcessor::speakerCount);
    if (frames > limit / width || windows > limit / (frames * width)) return;
    output.logProbs.reserve(static_cast<std::size_t>(windows * frames * classes));
    output.speakerWeights.reserve(
        static_cast<std::size_t>(windows * frames * OfflineSegmentationProcessor::speakerCount));
}

// Needs window 0 to be decoded already. The counts are for the log only.
void logFirstWindowCounts(const AppLogger& logger, const SegmentationOutput& output, float onset) {
    std::array<std::int64_t, OfflineSegmentationProcessor::speakerCount> counts{};
    const auto rows = output.speakerWeightsOf(0);
    // Rows are stored frame after frame with one column per speaker, so the position modulo 3 is
    // the speaker. Weights 1,0,0,1,1,0 give the counts 2, 1, 0.
    for (std::size_t at = 0; at < rows.size(); ++at)
        counts[at % counts.size()] += rows[at] >= onset ? 1 : 0;
    logger.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) +
                 ", " + std::to_string(counts[2]) + "]");
}

} // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor(Signposter signposter)
    : logger_("OfflineSegmentation"), signposter_(std::move(signposter)) {}

// Predicts once on a single silent window and drops the result, so set-up work the model does on
// first use falls outside the timed predictions. A standard exception is only logged; a lasting
// fault shows up again in the real prediction.
void OfflineSegmentationProcessor::warmUp(const platform::coreml::MLModel& model, std::int64_t windowSamples) {
    try {
        auto input =
            memoryOptimizer_.getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                             {1, 1, windowSamples}, platform::coreml::MLMultiArrayDataType::float32);
        // A pooled array may still hold values from earlier use, so it is zeroed before it serves
        // as silence.
        DiarizerArrays::clear(*input);
        model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         const platform::CancellationToken& cancellation) {
    const auto total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const auto window = config.samplesPerWindow();
    const auto step = config.samplesPerStep();
    // Checked before the filler allocates its buffer from this size.
    if (window < 1) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation window must hold at least one sample, got " +
                                                            std::to_string(window));
    }
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) + ", stepSize=" + std::to_string(step) +
                  ", totalSamples=" + std::to_string(total));
    Statistics statistics;
    // One filler serves all batches, so the first window of a batch can still reuse the overlap
    // from the last window of the batch before.
    WindowFiller filler(audioSource, window, step);
    warmUp(segmentationModel, window);
    // The warm-up can take a while, so a cancellation made meanwhile is honoured before any audio
    // is read.
    cancellation.throwIfCancelled();

    // Rounds up, so each window starts inside the recording and the last may be partly padding.
    // With 25 samples and a step of 10 this gives 3 windows, starting at 0, 10 and 20.
    const auto windows = (total + step - 1) / step;
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onset = config.segmentation.speechOnsetThreshold;
    SegmentationOutput output;
    // False from the start when no handler was given, as an empty function must not be called.
    bool delivering = static_cast<bool>(chunkHandler);
    double prepareMilliseconds = 0, predictionMilliseconds = 0;
    for (std::int64_t first = 0; first < windows; first += batchLimit) {
        // The last batch may be smaller: 70 windows run as 32, 32 and 6.
        const auto n = std::min(batchLimit, windows - first);
        const auto prepareStart = Clock::now();
        // The key carries both the batch size and the window length, so a short last batch does
        // not share a key with arrays of another shape.
        auto input = memoryOptimizer_.getPooledBuffer("offline_segmentation_audio_" + std::to_string(n) + "_" +
                                                          std::to_string(window),
                                                      {n, 1, window}, platform::coreml::MLMultiArrayDataType::float32);
        auto* rows = static_cast<float*>(input->dataPointer());
        for (std::int64_t i = 0; i < n; ++i) {
            const auto& samples = filler.fill((first + i) * step);
            // Rows are placed by the array's own stride, which may be larger than the window if
            // the array is padded.
            std::memcpy(rows + i * input->strides()[0], samples.data(), samples.size() * sizeof(float));
        }
        prepareMilliseconds += DiarizerTiming::millisecondsSince(prepareStart);

        std::shared_ptr<const platform::coreml::MLFeatureProvider> prediction;
        {
            // The enclosing braces limit the interval's lifetime to the prediction, leaving the
            // decoding below outside it.
            const auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            cancellation.throwIfCancelled();
            const auto predictionStart = Clock::now();
            prediction =
                segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}));
            predictionMilliseconds += DiarizerTiming::millisecondsSince(predictionStart);
        }

        const auto scores = scoresOutput(*prediction, segmentationModel.modelDescription());
        const auto& shape = scores->shape();
        if (shape.size() != 2 && shape.size() != 3) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            DiarizerArrays::describe(*scores));
        }
        // A two-dimensional output has no window axis and counts as one window, so it is accepted
        // only for a batch of one.
        const auto outputWindows = shape.size() == 3 ? shape[0] : 1;
        const auto frames = shape[shape.size() - 2];
        const auto classes = shape.back();
        // More windows than asked for are tolerated and the surplus is not read; fewer would send
        // the decoding loop past the data.
        if (frames < 1 || classes < 1 || outputWindows < n) {
            throw OfflineDiarizationError::processingFailed("Segmentation output " + DiarizerArrays::describe(*scores) +
                                                            " does not hold " + std::to_string(n) +
                                                            " windows of frames and classes");
        }
        // Not fatal: all class scores are still stored, and winners past the table fall back to
        // its last row.
        if (classes > classTable) {
            logger_.error("Segmentation model returned " + std::to_string(classes) +
                          " classes but only 8 powerset "
                          "entries available");
        }
        // `numFrames` is 0 only before the first batch. Later batches must keep the same shape,
        // because a window's rows are found at index times frames times classes.
        if (output.numFrames != 0 && (frames != output.numFrames || classes != output.numClasses)) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation output " + DiarizerArrays::describe(*scores) + " changed from " +
                std::to_string(output.numFrames) + " frames of " + std::to_string(output.numClasses) + " classes");
        }
        if (output.numFrames == 0) reserveWindows(output, windows, frames, classes);
        const auto& strides = scores->strides();
        const auto windowStride = shape.size() == 3 ? strides[0] : 0;
        // Spreads the window length evenly over its frames: a 10 s window with 500 frames gives
        // 0.02 s per frame.
        output.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        output.numFrames = frames;
        output.numClasses = classes;

        std::vector<float> frameScores(static_cast<std::size_t>(classes));
        std::vector<float> probabilities(frameScores.size());
        for (std::int64_t w = 0; w < n; ++w) {
            const auto index = first + w;
            const double offsetSeconds = static_cast<double>(index * step) / sampleRate;
            // Both tables grow by one window before the row pointers below are taken, since a
            // resize may move the storage when no room was reserved.
            output.logProbs.resize(output.logProbs.size() + static_cast<std::size_t>(frames * classes));
            output.speakerWeights.resize(output.speakerWeights.size() + static_cast<std::size_t>(frames * speakerCount),
                                         0.0f);
            auto* logRows = output.logProbs.data() + index * frames * classes;
            auto* speakerRows = output.speakerWeights.data() + index * frames * speakerCount;
            for (std::int64_t f = 0; f < frames; ++f) {
                // Offset of the frame's first class, counted in elements. It follows the output's
                // strides, so padded layouts are read correctly.
                const auto base = w * windowStride + f * strides[strides.size() - 2];
                std::size_t winner = 0;
                for (std::int64_t c = 0; c < classes; ++c) {
                    frameScores[static_cast<std::size_t>(c)] =
                        static_cast<float>(scores->valueAtOffset(base + c * strides.back()));
                    // The strict comparison keeps the lower class on a tie, so class 0, no
                    // speaker, wins against an equally scored speaker.
                    if (frameScores[static_cast<std::size_t>(c)] > frameScores[winner])
                        winner = static_cast<std::size_t>(c);
                }
                // Subtracting the log of the summed exponentials makes the frame's probabilities
                // add up to 1. Scores 0 and 0 give 0.693, so both become -0.693, or probability
                // 0.5. Scores that are already log-probabilities give about 0 and stay as they
                // are.
                const float lse = VDSPOperations::logSumExp(frameScores);
                auto* logRow = logRows + f * classes;
                for (std::size_t c = 0; c < frameScores.size(); ++c) {
                    logRow[c] = frameScores[c] - lse;
                    probabilities[c] = std::exp(logRow[c]);
                }
                // The cap keeps the lookup inside the table: winner 9 uses row 7, where all three
                // speakers are active.
                const auto& active = powerset[std::min<std::size_t>(winner, classTable - 1)];
                bool anySpeaker = false;
                for (std::size_t s = 0; s < speakerCount; ++s) {
                    // Weights are hard 0 or 1 decisions taken from the winning class, not
                    // probabilities.
                    speakerRows[f * speakerCount + static_cast<std::int64_t>(s)] = active[s] ? 1.0f : 0.0f;
                    anySpeaker = anySpeaker || active[s];
                }
                statistics.add(probabilities, winner, anySpeaker, onset);
            }
            output.numChunks = index + 1;
            if (index == 0) logFirstWindowCounts(logger_, output, onset);
            output.chunkOffsets.push_back(offsetSeconds);
            // The window's rows are complete at this point. Later windows may move the tables if
            // no room was reserved, so a handler should not count on row addresses staying valid
            // after it returns.
            if (delivering) {
                const SegmentationChunk chunk{index, offsetSeconds, output.frameDuration, output.logProbRows(index),
                                              output.speakerWeightRows(index)};
                // A stop ends only the deliveries. The remaining windows are still predicted and
                // decoded, and the returned output covers the whole recording.
                delivering = chunkHandler(chunk) == SegmentationChunkContinuation::proceed;
            }
        }
        // Also runs after the last batch, so a run cancelled during its final deliveries throws
        // instead of returning a result.
        cancellation.throwIfCancelled();
    }

    output.numSpeakers = speakerCount;
    statistics.log(logger_, output.numChunks, output.numFrames, output.frameDuration);
    const auto perWindow = [&](double total) {
        return total / static_cast<double>(std::max<std::int64_t>(windows, 1));
    };
    const auto timings = "Segmentation timings: windows=" + std::to_string(windows) +
                         " prepareTotal=" + platform::decimalText(prepareMilliseconds, 2) +
                         "ms (perWindow=" + platform::decimalText(perWindow(prepareMilliseconds), 4) +
                         "ms) predictionTotal=" + platform::decimalText(predictionMilliseconds, 2) +
                         "ms (perWindow=" + platform::decimalText(perWindow(predictionMilliseconds), 4) + "ms)";
    logger_.debug(timings);
    // The timings go to standard error as well as to the debug log. A failed write is only a
    // warning and does not cost the caller the finished output.
    if (const auto failure = writeToStandardError("[Profiling] " + timings + "\n"))
        logger_.warning("Failed to write profiling log: " + *failure);
    return output;
}

} // namespace norvox

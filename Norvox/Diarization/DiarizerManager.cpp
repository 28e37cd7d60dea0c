/*
 * Runs the chunked pipeline: each chunk is copied into a zero-padded buffer, segmented into slot
 * activity, embedded per slot, matched to the speaker database and turned into timed segments.
 * initialize() has to come first, as runs need both the models and the extractor. The speaker
 * database is the state that links chunks: an identifier given in one chunk can be found again in
 * the next, so chunks are processed one by one in time order. Activity sums computed per chunk
 * decide both which slots are matched and which may emit segments.
 */
#include "Norvox/Diarization/DiarizerManager.hpp"

#include "Norvox/Diarization/DiarizerError.hpp"
#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Foundation/Audio/AudioValidation.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace norvox {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk settings beyond this many seconds would overflow the sample counts.
constexpr double maxChunkSeconds = 1e12;

// Frames in which two slots overlap belong to no slot's mask.
std::vector<std::vector<float>> slotMasks(const std::vector<std::vector<float>>& activity) {
    std::vector<std::vector<float>> masks(SegmentationProcessor::slotCount, std::vector<float>(activity.size(), 0.0f));
    for (std::size_t f = 0; f < activity.size(); ++f) {
        const auto& frame = activity[f];
        // With values of 0 and 1, a frame of 1, 1, 0 sums to 2 and stays zero in the masks.
        // Fractional values of 0.9 and 0.9 sum to 1.8, so that frame enters both masks.
        if (std::accumulate(frame.begin(), frame.end(), 0.0f) >= 2.0f) continue;
        for (std::size_t s = 0; s < masks.size() && s < frame.size(); ++s)
            masks[s][f] = frame[s];
    }
    return masks;
}

float l2Norm(const std::vector<float>& v) {
    float squares = 0;
    for (const auto x : v)
        squares += x * x;
    return std::sqrt(squares);
}

} // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config, const platform::dispatch::Clock& clock)
    : logger_("Diarizer"), config_(config),
      speakerManager_(SpeakerManager::Options{config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                                              config.minSpeechDuration, config.minEmbeddingUpdateDuration},
                      clock) {}

std::shared_ptr<const platform::coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor has to be made before models is moved from below. If making it throws, the
    // earlier models and extractor stay in place.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    // A null extractor is accepted here and shows up later as notInitialized, in a chunked run
    // only after the first chunk has been segmented.
    embeddingExtractor_ = std::move(extractor);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation().validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation().validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError(DiarizerError::Case::notInitialized);
    const auto* segments = models_->segmentationModel->modelDescription().outputDescription("segments");
    const auto* constraint = segments && segments->multiArrayConstraint ? &*segments->multiArrayConstraint : nullptr;
    // The second dimension is the frame count: a declared shape of [1, 589, 7] yields one mask of
    // 589 ones. A count below 1 is refused, as it cannot size a mask.
    if (!constraint || constraint->shape.size() < 2 || constraint->shape[1] < 1) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const std::vector<std::vector<float>> masks{
        std::vector<float>(static_cast<std::size_t>(constraint->shape[1]), 1.0f)};
    // The activity minimum is fixed at 10 here; minActiveFramesCount from the configuration plays
    // no part.
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Case::embeddingExtractionFailed);
    return std::move(embeddings.front());
}

DiarizerManager::Chunking DiarizerManager::chunking(int sampleRate) const {
    // std::round takes halves away from zero, so a duration of 0.5 s becomes 1 and can be used,
    // while 0.4 s becomes 0 and is refused.
    const double duration = std::round(config_.chunkDuration);
    const double overlap = std::round(config_.chunkOverlap);
    // Checked before the casts below, because converting a NaN, an infinity or a value beyond the
    // int64 range is undefined behaviour.
    const bool representable = std::isfinite(duration) && std::isfinite(overlap) &&
                               std::fabs(duration) <= maxChunkSeconds && std::fabs(overlap) <= maxChunkSeconds;
    if (!representable || duration < 1 || overlap >= duration) {
        throw DiarizerError::processingFailed("Chunk duration " + describeFloat(config_.chunkDuration) +
                                              " s and overlap " + describeFloat(config_.chunkOverlap) +
                                              " s, rounded to " + describeDouble(duration) + " s and " +
                                              describeDouble(overlap) + " s, leave no positive step between chunks");
    }
    const auto chunkSize = static_cast<std::int64_t>(sampleRate) * static_cast<std::int64_t>(duration);
    const auto overlapSamples = static_cast<std::int64_t>(sampleRate) * static_cast<std::int64_t>(overlap);
    return {chunkSize, chunkSize - overlapSamples};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime, const ProgressCallback& progressHandler) {
    if (!models_) throw DiarizerError(DiarizerError::Case::notInitialized);
    if (sampleRate != modelSampleRate) throw DiarizerError(DiarizerError::Case::invalidAudioData);
    const auto [chunkSize, step] = chunking(sampleRate);
    // The copy shares ownership of the models, so a progress handler that calls cleanup() does not
    // pull them away mid-run.
    const auto models = *models_;
    const auto total = static_cast<std::int64_t>(samples.size());

    std::vector<float> chunkBuffer(static_cast<std::size_t>(chunkSize), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings sums;
    // A 25 s clip under the defaults starts chunks at 0, 160000 and 320000; the last holds 80000
    // samples and is padded later. Its progress reports are 0.4, 0.8 and 1.0.
    for (std::int64_t chunkStart = 0; chunkStart < total; chunkStart += step) {
        const auto chunk = samples.subspan(static_cast<std::size_t>(chunkStart),
                                           static_cast<std::size_t>(std::min(chunkSize, total - chunkStart)));
        const double chunkOffset = atTime + static_cast<double>(chunkStart) / static_cast<double>(sampleRate);
        auto result = processChunkWithSpeakerTracking(chunk, chunkOffset, models, chunkSize, chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(result.segments.begin()),
                        std::make_move_iterator(result.segments.end()));
        if (progressHandler) {
            progressHandler(static_cast<double>(std::min(chunkStart + step, total)) / static_cast<double>(total));
        }
        sums.segmentation += result.timings.segmentation;
        sums.embedding += result.timings.embedding;
        sums.assignment += result.timings.assignment;
    }
    // Sent even for empty input, which skips the loop and its division by total. A non-empty clip
    // has already had a 1.0 from its last chunk.
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(segments);
    const double postProcessing = DiarizerTiming::secondsSince(postStart);
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers())
            database.emplace(id, speaker.currentEmbedding());
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, sums.segmentation, sums.embedding,
                                         sums.assignment, postProcessing);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    const auto start = Clock::now();
    if (static_cast<std::int64_t>(chunkBuffer.size()) != chunkSize) {
        chunkBuffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    } else {
        // Without this, a short last chunk would be followed by leftover samples of the chunk
        // before it.
        std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    }
    std::copy_n(chunk.begin(), std::min(chunk.size(), chunkBuffer.size()), chunkBuffer.begin());

    ChunkResult result;
    const auto segmentation =
        segmentationProcessor_.getSegments(chunkBuffer, *models.segmentationModel, segmentationWindow);
    const auto& activity = segmentation.segments.front();
    result.timings.segmentation = DiarizerTiming::secondsSince(start);

    if (!embeddingExtractor_) throw DiarizerError(DiarizerError::Case::notInitialized);
    const auto embeddingStart = Clock::now();
    const auto embeddings =
        embeddingExtractor_->getEmbeddings(chunkBuffer, slotMasks(activity), config_.minActiveFramesCount);
    result.timings.embedding = DiarizerTiming::secondsSince(embeddingStart);

    const auto assignmentStart = Clock::now();
    // These sums include the frames that slotMasks() leaves out for overlap, so a slot can count
    // as active on speech its mask does not contain.
    const auto activities = calculateSpeakerActivities(activity);
    std::vector<std::string> speakerIds(activities.size());
    for (std::size_t s = 0; s < activities.size() && s < embeddings.size(); ++s) {
        // A slot skipped here keeps an empty identifier, and createTimedSegments() emits nothing
        // for it. The sum has to be above the minimum: exactly 10 at the default is skipped.
        if (activities[s] <= config_.minActiveFramesCount || !validateEmbedding(embeddings[s])) continue;
        const auto speechDuration = activities[s] * static_cast<float>(frameStep);
        // Slots are matched in index order, and an assignment may change the database the next
        // slot is matched against. No result leaves the identifier empty.
        if (const auto speaker = speakerManager_.assignSpeaker(embeddings[s], speechDuration)) {
            speakerIds[s] = speaker->id();
        }
    }
    result.timings.assignment = DiarizerTiming::secondsSince(assignmentStart);

    result.segments = createTimedSegments(activity, chunkOffset, embeddings, speakerIds, activities);
    return result;
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const Activity& activity) {
    std::vector<float> activities(SegmentationProcessor::slotCount, 0.0f);
    for (const auto& frame : activity) {
        for (std::size_t s = 0; s < activities.size() && s < frame.size(); ++s)
            activities[s] += frame[s];
    }
    return activities;
}

// Scans each slot for runs of active frames and emits one segment per run that is long enough.
// Runs end with the chunk, so speech crossing a chunk boundary becomes separate segments, each
// held to the minimum duration.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const Activity& activity, double windowStart,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto frames = static_cast<std::int64_t>(activity.size());
    for (std::size_t s = 0; s < activities.size(); ++s) {
        if (activities[s] < config_.minActiveFramesCount) continue;
        const auto emit = [&](std::int64_t a, std::int64_t b) {
            if (s >= speakerIds.size() || speakerIds[s].empty() || s >= embeddings.size()) return;
            const double start = windowStart + frameStep * static_cast<double>(a);
            const double end = windowStart + frameStep * static_cast<double>(b);
            // b is one past the last active frame. At the default 1.0 s a run needs 60 frames
            // (1.0125 s), as 59 give only about 0.9956 s.
            if (static_cast<float>(end - start) < config_.minSpeechDuration) return;
            // The embedding's norm scales quality up to a cap: a norm of 5 halves it, and 10 or
            // more leaves it unscaled.
            const float quality =
                activities[s] / static_cast<float>(b - a) * std::min(l2Norm(embeddings[s]) / 10.0f, 1.0f);
            segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(start), static_cast<float>(end),
                                  quality);
        };
        bool open = false;
        std::int64_t openedAt = 0;
        for (std::int64_t f = 0; f < frames; ++f) {
            const auto& frame = activity[static_cast<std::size_t>(f)];
            // A weaker value counts while another slot is clearly active in the same frame.
            bool otherActive = false;
            for (std::size_t o = 0; o < frame.size(); ++o)
                otherActive = otherActive || (o != s && frame[o] > 0.3f);
            // A value of 0.2 is inactive alone but active beside a slot at 0.4. Both comparisons
            // are strict, so exactly 0.3f alone does not count.
            const bool active = s < frame.size() && frame[s] > (otherActive ? 0.15f : 0.3f);
            if (active && !open) {
                open = true;
                openedAt = f;
            } else if (!active && open) {
                emit(openedAt, f);
                open = false;
            }
        }
        // Closes a run that is still active at the last frame; without this, speech reaching the
        // chunk's end would be lost.
        if (open) emit(openedAt, frames);
    }
    // Segments were collected slot by slot, so they are put in time order; on equal starts the
    // lower slot stays first.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    return segments;
}

} // namespace norvox

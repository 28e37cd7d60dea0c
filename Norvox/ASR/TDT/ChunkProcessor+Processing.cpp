/*
 * Runs a whole recording through the recognizer in chunks, several at a time if there are workers,
 * and joins the tokens into one result. process may hand the run to dual-decode arbitration;
 * otherwise it plans the chunk starts, gives each chunk as a ChunkJob to a free worker and stores
 * the tokens under the chunk's index. Only runChunk goes to the task group, while planning,
 * collecting and merging stay in process. A worker index is either in freeWorkers or held by one
 * task, so no recognizer is given two chunks at once.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkDecoding.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/ASR/TDT/ChunkTaskGroup.hpp"

#include <algorithm>
#include <deque>

namespace norvox {
namespace {

using chunks::samplesPerFrame;

constexpr std::int64_t maxModelSamples = 240000;

// The recognizers of one run: the caller first, then clones of it over the same models.
struct WorkerPool {
    // Keeps alive the clones that workers points to, so the pool must outlive the tasks.
    std::vector<std::shared_ptr<AsrManager>> clones;
    std::vector<const AsrManager*> workers;
};

WorkerPool makeWorkerPool(const AsrManager& recognizer, int count, const AppLogger& logger) {
    WorkerPool pool;
    pool.workers.push_back(&recognizer);
    if (count <= 1) return pool;
    for (int position = 1; position < count; ++position) {
        auto clone = recognizer.makeWorkerClone();
        // One failed clone gives up the whole pool: the clones made so far are released and the
        // caller works alone.
        if (!clone) return WorkerPool{{}, {&recognizer}};
        // The raw pointer stays valid after the move below, since moving a shared_ptr does not
        // move its object.
        pool.workers.push_back(clone.get());
        pool.clones.push_back(std::move(clone));
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
    return pool;
}

// What one chunk task returns.
struct TaskResult {
    // Chunks need not finish in the order they were added, so the result carries both its slot and
    // the worker it frees.
    std::size_t index = 0;
    std::vector<ChunkToken> tokens;
    std::size_t workerIndex = 0;
};

// Everything a chunk task needs, captured by value.
struct ChunkJob {
    std::vector<float> samples;
    std::int64_t contextSamples = 0; // left context before the chunk's own audio
    std::int64_t readStart = 0;      // global sample of samples[0]
    bool isLastChunk = false;
    std::optional<std::int64_t> warmupStartFrame; // tokens before it are dropped
    std::size_t index = 0;
    std::size_t workerIndex = 0;
};

// Decodes one chunk. Window frame 0 is the read start, so every token's global frame is the
// read start's frame plus its window frame, whatever part of the window is context.
TaskResult runChunk(const AsrManager& worker, ChunkJob job, int decoderLayers, std::optional<Language> language,
                    const platform::CancellationToken& cancellation) {
    const auto count = static_cast<std::int64_t>(job.samples.size());
    // The indexes are returned even without audio, because the caller needs them to fill the slot
    // and free the worker.
    if (count == 0) return {job.index, {}, job.workerIndex};
    AsrManager::InferenceArguments arguments;
    arguments.actualAudioFrames = chunks::framesCovering(count);
    arguments.contextFrameAdjustment = job.contextSamples / samplesPerFrame;
    arguments.isLastChunk = job.isLastChunk;
    arguments.globalFrameOffset = job.readStart / samplesPerFrame;
    arguments.language = language;
    arguments.emitTokensAfterGlobalFrame = job.warmupStartFrame;
    if (job.warmupStartFrame) arguments.initialTimeIndexOverride = 0;
    arguments.cancellation = cancellation;
    const auto decoded =
        chunks::decodeWindow(worker, std::move(job.samples), arguments, decoderLayers, maxModelSamples);
    return {job.index, chunks::chunkTokens(decoded), job.workerIndex};
}

// The plan of a worker-pool run.
struct PlannedRun {
    ChunkProcessor::Layout layout;
    std::vector<ChunkStartDecision> starts;
    bool trimming = false; // the final window ends at the end of speech
    std::int64_t speechEnd = 0;
};

} // namespace

ASRResult ChunkProcessor::process(const AsrManager& recognizer, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  const platform::CancellationToken& cancellation) const {
    // Declared before the task group and therefore destroyed after it, as the tasks refer to
    // recognizers in the pool.
    const auto pool = makeWorkerPool(recognizer, std::max(1, recognizer.parallelChunkConcurrency()), logger_);
    const auto models = recognizer.asrModels();
    const auto version = models ? std::optional(models->version) : std::nullopt;
    const bool melChunkContext = recognizer.melChunkContext();
    const bool v3Family = version && isV3Family(*version);
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    // Arbitration brings its own three layouts and decodes with the first worker only, so nothing
    // of the plan below applies to it.
    if (recognizer.dualDecodeArbitration() && !melChunkContext && v3Family) {
        const DecodeContext context{recognizer, decoderLayers, maxModelSamples, language, cancellation};
        return processWithDualDecodeArbitration(recognizer, pool.workers, context, startTime, progressHandler);
    }

    PlannedRun plan;
    plan.layout = chunkLayout(melChunkContext, version);
    // The names bind by position and must follow the member order of Layout.
    const auto& [chunk, stride, melContext, warmup] = plan.layout;
    plan.starts = (!melChunkContext && v3Family) || warmup > 0 ? silenceAlignedChunkStarts(chunk, stride, warmup > 0)
                                                               : regularChunkStarts(stride);
    plan.trimming = v3Family || version == AsrModelVersion::tdtJa;
    // Without trimming the whole recording counts as speech.
    plan.speechEnd = plan.trimming ? speechEndSamples() : totalSamples_;

    std::vector<std::optional<std::vector<ChunkToken>>> results;
    std::deque<std::size_t> freeWorkers;
    for (std::size_t position = 0; position < pool.workers.size(); ++position)
        freeWorkers.push_back(position);
    std::size_t inFlight = 0;
    ChunkTaskGroup<TaskResult> group(cancellation);
    // Takes one finished task, stores its tokens under the chunk index and puts its worker back in
    // the queue. The slots and the queue are changed only in process, not inside a task.
    const auto collectNextResult = [&] {
        if (inFlight < 1) return;
        auto finished = group.next();
        results[finished.index] = std::move(finished.tokens);
        freeWorkers.push_back(finished.workerIndex);
        --inFlight;
    };

    ChunkStartDecision decision = plan.starts.empty() ? ChunkStartDecision{} : plan.starts.front();
    for (std::size_t k = 0; decision.start < totalSamples_;) {
        cancellation.throwIfCancelled();
        const std::int64_t s = decision.start;
        // The first chunk gets no warm-up, and a later one cannot reach back before sample 0.
        std::int64_t prefix = k > 0 && decision.useWarmupPrefix ? std::min(s, warmup) : 0;
        if (plan.trimming) {
            // The final window reaches back so that it still ends near the end of speech.
            const std::int64_t end0 = s + std::max(chunk - prefix, samplesPerFrame);
            const std::int64_t remaining = std::min(totalSamples_, plan.speechEnd) - s;
            if (end0 >= totalSamples_ && s >= 1 && remaining >= 1) {
                // With a chunk of 239360, a start of 207360 and 320000 samples that are speech to
                // the end, 112640 remain, so 126720 samples or 99 frames are free. The prefix
                // takes them: reading starts at 80640 and the chunk ends exactly at 320000.
                const std::int64_t widening = (chunk - remaining) / samplesPerFrame * samplesPerFrame;
                if (widening >= 1) prefix = std::max(prefix, std::min(widening, s / samplesPerFrame * samplesPerFrame));
            }
        }
        const std::int64_t chunkEnd = s + std::max(chunk - prefix, samplesPerFrame);
        const std::int64_t windowEnd = std::min(chunkEnd, totalSamples_);
        if (s >= windowEnd) break;
        // Trailing silence is cut only from the chunk that reaches the end of the audio.
        const std::int64_t readEnd =
            plan.trimming && chunkEnd >= totalSamples_ ? std::min(plan.speechEnd, windowEnd) : windowEnd;
        // The start already lies in the trailing silence, so there is nothing more to decode.
        if (s >= readEnd) break;
        // A chunk has either a prefix or mel context. The prefix is removed later by its frame
        // limit, while context is passed on as a frame adjustment.
        const std::int64_t context = prefix > 0 ? 0 : (k > 0 ? melContext : 0);
        const std::int64_t readStart = s - std::max(prefix, context);

        if (freeWorkers.empty()) collectNextResult();
        if (freeWorkers.empty()) freeWorkers.push_back(0);
        const std::size_t workerIndex = freeWorkers.front();
        freeWorkers.pop_front();
        // The slot is made before the task is added, so that its index exists whenever the result
        // is collected.
        results.emplace_back();

        ChunkJob job{chunks::readSamples(*sampleSource_, readStart, readEnd - readStart),
                     context,
                     readStart,
                     chunkEnd >= totalSamples_,
                     prefix > 0 ? std::optional(s / samplesPerFrame) : std::nullopt,
                     k,
                     workerIndex};
        const AsrManager& worker = *pool.workers[workerIndex];
        // The job is moved into the task and, as the lambda is mutable, moved on from there
        // without copying the samples; each task can therefore run only once.
        group.add(
            [&worker, job = std::move(job), decoderLayers, language](const platform::CancellationToken& token) mutable {
                return runChunk(worker, std::move(job), decoderLayers, language, token);
            });
        ++inFlight;
        ++k;

        // Progress follows the audio handed out, not the chunks decoded, and the chunk that
        // reaches the end is not reported here.
        if (progressHandler && chunkEnd < totalSamples_)
            progressHandler(std::clamp(static_cast<double>(windowEnd) / static_cast<double>(totalSamples_), 0.0, 1.0));
        if (chunkEnd >= totalSamples_) break;
        // If the planned starts run out before the end of the audio, the chunks go on at the plain
        // stride.
        decision = k < plan.starts.size() ? plan.starts[k] : ChunkStartDecision{s + stride, false};
        // Waiting for a worker before the next samples are read limits the running tasks to one
        // per worker; with a single worker the chunks run one after another.
        if (freeWorkers.empty() && inFlight > 0) collectNextResult();
    }
    // All tasks must be collected before the merge, since an empty slot would be skipped and its
    // speech lost.
    while (inFlight > 0) {
        cancellation.throwIfCancelled();
        collectNextResult();
    }

    std::vector<std::vector<ChunkToken>> decoded;
    for (auto& entry : results) {
        if (entry) decoded.push_back(std::move(*entry));
    }
    std::vector<ChunkToken> tokens;
    // One chunk has no seam and needs no merge. With no chunk at all the tokens stay empty, and a
    // result is still assembled.
    if (decoded.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(decoded.front()));
    } else if (decoded.size() > 1) {
        const auto vocabulary = recognizer.vocabulary();
        const auto spliceSafe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        tokens = mergeInOrder(std::move(decoded), spliceSafe, caseVariants);
        // Times are made non-decreasing after the merge, because tokens from two windows can
        // disagree slightly around a seam, and duplicate words are looked for only then.
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(tokens)), vocabulary);
        if (tokens.size() > 1 && recognizer.seamGapRepair()) {
            const float threshold = adaptiveSpeechRmsThreshold();
            // Every task has been collected by now, so the first worker is idle and can decode the
            // gaps.
            const DecodeContext context{*pool.workers.front(), decoderLayers, maxModelSamples, language, cancellation};
            tokens = repairSeamGaps(tokens, context, recognizer.seamGapRepairMinGapSeconds(), threshold, spliceSafe,
                                    vocabulary);
        }
    }
    return chunks::assembleResult(recognizer, tokens, totalSamples_, startTime);
}

} // namespace norvox

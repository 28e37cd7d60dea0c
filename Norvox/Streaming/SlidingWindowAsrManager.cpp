/*
 * Runs the stream from queued buffers to the final transcript. A recognition thread takes buffers
 * from the input channel, converts them, appends the samples to a buffer and hands overlapping
 * windows to processWindow(), then flushes the rest when the input closes. Models must be
 * installed before streaming starts, and finish() ends a stream normally while cancel() abandons
 * it. Two locks share the work: mutex_ for the recognition state and channelsMutex_ for the task
 * and the update channel, with mutex_ taken first where both are needed.
 */
#include "Norvox/Streaming/SlidingWindowAsrManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <chrono>

namespace norvox {

namespace unicode = platform::unicode;

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config) {
    // The constructor is private, which std::make_shared cannot reach, so the object is created
    // with new.
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

// The sample counts are read from config_, not from the moved parameter. This relies on config_
// being declared before them in the class, since members are initialized in declaration order.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)), leftSamples_(config_.leftContextSamples()), chunkSamples_(config_.chunkSamples()),
      rightSamples_(config_.rightContextSamples()) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + describeDouble(config_.chunkSeconds) +
                 "s left=" + describeDouble(config_.leftContextSeconds) +
                 "s right=" + describeDouble(config_.rightContextSeconds) + "s");
}

// The thread uses this engine through a plain pointer, so it must have ended before the members
// go. Stopping first wakes a task that is waiting for audio; joining alone could block forever.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    stopTask();
    joinTask();
}

void SlidingWindowAsrManager::joinTask() {
    // Works on a copy of the handle, with channelsMutex_ already released. The task takes that
    // lock to publish an update, so joining while holding it could deadlock.
    if (const auto task = currentTask(); task && task->thread.joinable()) task->thread.join();
}

std::shared_ptr<SlidingWindowAsrManager::RecognitionTask> SlidingWindowAsrManager::currentTask() const {
    const std::lock_guard lock(channelsMutex_);
    return task_;
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& folder,
                                         const ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    AsrModels::LoadOptions options;
    options.encoderPrecision = ParakeetEncoderPrecision::int8;
    options.progressHandler = progressHandler;
    // The same version and options go to the download and the load, so the encoder precision that
    // is fetched is also the one that is opened.
    const auto downloaded = AsrModels::download(folder, false, AsrModelVersion::v3, options);
    loadModels(AsrModels::load(downloaded, AsrModelVersion::v3, options));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    const auto manager = AsrManager::create(config_.asrConfig(), std::nullopt);
    {
        // The lock covers only the exchange of the recognizer. Loading the models runs outside it,
        // so the transcript getters do not wait for the load.
        const std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

int SlidingWindowAsrManager::decoderLayersLocked() const {
    // One decoder layer for tdtCtc110m and two otherwise. A decoder state has to be made again
    // with this count whenever a run starts or is reset, because the recognizer may have been
    // replaced.
    return asrManager_ && asrManager_->modelVersion() == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Needs no lock, as the configuration is constant after construction, and a bad one throws
    // before any state has changed.
    config_.validate();
    const std::lock_guard lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    const std::lock_guard channels(channelsMutex_);
    // The input has one reader: a second task would take buffers from the first.
    if (task_ && task_->ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Names the source of the running task, not the one just requested, because audioSource_
        // is assigned only further down.
        throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    }
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(name(source)) + "...");
    audioSource_ = source;
    decoderState_ = TdtDecoderState::make(decoderLayersLocked());
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();

    // Needed although the work is over: destroying a std::thread that is still joinable terminates
    // the program.
    if (task_ && task_->thread.joinable()) task_->thread.join(); // it has ended
    task_ = std::make_shared<RecognitionTask>();
    // The engine joins the thread before it drops the task, so the raw pointer outlives the thread.
    auto* task = task_.get();
    task->thread = std::thread([this, task] {
        // An exception that left the thread function would terminate the program, so it is logged
        // here instead.
        try {
            runRecognition(task->cancellation);
        } catch (...) {
            logger_.error("Recognition task stopped: " + platform::describe(std::current_exception()));
        }
        // Reached after a normal end and after an exception alike. Without it finish() would wait
        // forever and startStreaming() would keep reporting a running task.
        task->done.set_value();
    });
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(std::shared_ptr<const platform::audio::PCMBuffer> buffer) {
    // Null buffers are dropped here because the recognition task dereferences what it receives
    // without a check.
    if (buffer) input_.send(std::move(buffer));
}

std::shared_ptr<SlidingWindowAsrManager::Updates> SlidingWindowAsrManager::transcriptionUpdates() {
    auto updates = std::make_shared<Updates>();
    const std::lock_guard lock(channelsMutex_);
    updates_ = updates;
    return updates;
}

void SlidingWindowAsrManager::publish(SlidingWindowTranscriptionUpdate update) {
    const std::lock_guard lock(channelsMutex_);
    // A channel its reader closed is forgotten; the reader of a newer one is not affected.
    if (updates_ && !updates_->send(std::move(update))) updates_.reset();
}

void SlidingWindowAsrManager::runRecognition(const platform::CancellationToken& cancellation) {
    logger_.info("Recognition task started, waiting for audio...");
    while (true) {
        std::optional<std::shared_ptr<const platform::audio::PCMBuffer>> buffer;
        try {
            buffer = input_.receive(cancellation);
        } catch (const platform::CancellationError&) {
            return;
        }
        // No buffer means the input was closed and its queue is used up, which leads to the flush
        // below.
        if (!buffer) break;
        std::vector<float> samples;
        try {
            // Converted before mutex_ is taken, so other operations do not wait for the
            // resampling.
            samples = audioConverter_.resampleBuffer(**buffer);
        } catch (const platform::CancellationError&) {
            return;
        } catch (...) {
            if (cancellation.isCancelled()) return;
            const auto error =
                std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception()));
            logger_.error("Audio buffer processing error: " + platform::describe(error));
            // This error is only logged by the recovery, and the loop goes on. Nothing of the
            // buffer is appended, so the next buffer's samples follow directly on the earlier ones
            // and stream positions do not count the loss.
            const std::lock_guard lock(mutex_);
            attemptErrorRecovery(error);
            continue;
        }
        // Taken anew for each buffer, which gives reset() and the getters a chance to run in
        // between.
        const std::lock_guard lock(mutex_);
        appendSamplesAndProcess(samples, cancellation);
    }
    // cancel() cancels the token before it closes the input, so a cancelled task never flushes.
    if (cancellation.isCancelled()) return;
    {
        const std::lock_guard lock(mutex_);
        flushRemaining(cancellation);
    }
    logger_.info("Recognition task completed");
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples,
                                                      const platform::CancellationToken& cancellation) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    // A window is due once its chunk and right context are buffered. With 2 s left, 10 s chunk and
    // 2 s right, the first window is due at 12 s and covers 0 to 12; the second is due at 22 s and
    // covers 8 to 22. One large buffer can complete several windows, hence the loop.
    while (bufferStartIndex_ + std::ssize(sampleBuffer_) >= nextWindowCenterStart_ + chunkSamples_ + rightSamples_) {
        if (cancellation.isCancelled()) return;
        // Clamped to the start of the stream and of the buffer, so the iterator offsets below are
        // never negative.
        const auto start = std::max({std::int64_t{0}, nextWindowCenterStart_ - leftSamples_, bufferStartIndex_});
        const auto end = nextWindowCenterStart_ + chunkSamples_ + rightSamples_;
        const std::vector<float> window(sampleBuffer_.begin() + (start - bufferStartIndex_),
                                        sampleBuffer_.begin() + (end - bufferStartIndex_));
        processWindow(window, start, false, cancellation);
        // Advances even when the window failed; otherwise the same audio would be decoded again
        // without end.
        nextWindowCenterStart_ += chunkSamples_;
        trimBuffer();
    }
}

void SlidingWindowAsrManager::flushRemaining(const platform::CancellationToken& cancellation) {
    while (nextWindowCenterStart_ < bufferStartIndex_ + std::ssize(sampleBuffer_)) {
        if (cancellation.isCancelled()) return;
        const auto streamEnd = bufferStartIndex_ + std::ssize(sampleBuffer_);
        const auto take = std::min(streamEnd - nextWindowCenterStart_, chunkSamples_);
        const auto end = nextWindowCenterStart_ + take;
        auto start = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
        // With 2 s left, 10 s chunk and 2 s right, and 25 s of audio, the regular windows stop
        // with the next chunk at 20 s. The remaining 5 s end the stream, so the start moves back
        // from 18 s to 13 s and the window covers 13 to 25, giving a short tail enough context.
        const bool isLastChunk = end >= streamEnd;
        // The last window reaches back a whole chunk plus left context from the end of the audio.
        if (isLastChunk) start = std::min(start, std::max<std::int64_t>(0, end - chunkSamples_ - leftSamples_));
        if (start < bufferStartIndex_) break;
        const std::vector<float> window(sampleBuffer_.begin() + (start - bufferStartIndex_),
                                        sampleBuffer_.begin() + (end - bufferStartIndex_));
        processWindow(window, start, isLastChunk, cancellation);
        nextWindowCenterStart_ += take;
        trimBuffer();
    }
}

void SlidingWindowAsrManager::trimBuffer() {
    // One chunk more than the next left context is kept, because the last window of
    // flushRemaining() may reach back that far. With 2 s left and a 10 s chunk, a next chunk at 20
    // s keeps the audio from 8 s on.
    const auto keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_ - chunkSamples_);
    const auto drop = keepFrom - bufferStartIndex_;
    if (drop >= 1 && std::ssize(sampleBuffer_) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        // Moves together with the erase, so the stream position of each remaining sample stays the
        // same.
        bufferStartIndex_ += drop;
    }
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_.close();
    // Waits before taking mutex_, which the task needs to decode what is still queued; the other
    // order would deadlock.
    if (const auto task = currentTask()) task->ended.wait();
    const std::lock_guard lock(mutex_);
    // Throws only if no window succeeded. After at least one success, failures are logged and the
    // partial transcript is returned.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    auto transcript = finalTranscriptLocked();
    logger_.info("Final transcription: " + std::to_string(unicode::graphemeCount(transcript)) + " characters");
    return transcript;
}

std::string SlidingWindowAsrManager::finalTranscriptLocked() const {
    // Without boosting, one detokenization of the whole stream; with it, the two transcripts,
    // which hold the words the rescorer wrote.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_)
        return asrManager_->convertTokensToText(accumulatedTokens_);
    return appendingVolatile(confirmedTranscript_, volatileTranscript_);
}

void SlidingWindowAsrManager::reset() {
    const std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    // The samples and both positions are cleared together, as window offsets are computed from all
    // three. Buffers still queued on the input are decoded afterwards, from the new position 0.
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) decoderState_ = TdtDecoderState::make(decoderLayersLocked());
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(name(audioSource_)));
}

void SlidingWindowAsrManager::stopTask() {
    const std::lock_guard lock(channelsMutex_);
    // The token first, so that the task sees the cancellation and not a normal end of input.
    if (task_) task_->cancellation.cancel();
    input_.close();
    // Closed here so that a reader waiting for updates learns that the stream is over.
    if (updates_) updates_->close();
}

void SlidingWindowAsrManager::cancel() {
    stopTask();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    {
        // Taking the lock waits for a window in progress, so the recognizer is not released during
        // a decode. A window that came later would find no recognizer and return at once.
        const std::lock_guard lock(mutex_);
        if (asrManager_) asrManager_->cleanup();
        asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, since the recognition task may change the string as soon
    // as the lock is free.
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    const std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    const std::lock_guard lock(mutex_);
    return audioSource_;
}

} // namespace norvox

#pragma once

#include "Norvox/ASR/Common/ASRResult.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/ASR/TDT/TdtDecoderState.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Streaming/SlidingWindowAsrConfig.hpp"
#include "Norvox/Streaming/SlidingWindowAsrError.hpp"
#include "Norvox/Streaming/SlidingWindowTranscriptionUpdate.hpp"
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "Norvox/Vocabulary/RescoringResult.hpp"
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/dispatch/Channel.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvox {

// Live recognition with the batch TDT recognizer over overlapping windows of at most 15 s: the
// engine buffers the stream, decodes each window (left context, a chunk of new audio, right
// context) once its right context has arrived, takes back the last word the previous window
// decoded again, and keeps a transcript of confirmed text and volatile text that later windows
// extend. With a vocabulary boosting session each window's text is rescored against the window's
// audio before it enters the transcript. Each window publishes a SlidingWindowTranscriptionUpdate;
// finish() returns the final transcript. Stream positions count 16 kHz samples from the first sample the recognition
// task took since construction or reset(). The per-window step, the confirmation rule and the error recovery are in
// SlidingWindowAsrManager+Windows.cpp.
//
// Buffers queue on an unbounded input channel from any thread (streamAudio never waits); one
// recognition task, a thread started by startStreaming() with its own cancellation token, reads
// it. Updates go to the channel of the latest transcriptionUpdates() reader.
//
// Thread safety: every operation may be called from any thread. The engine's state is guarded by
// one lock, which the recognition task takes for each converted buffer (appending it and decoding
// the windows it completes), so other operations wait for the window in progress. streamAudio()
// and cancel() touch only the channels and the task's token and never wait for a window.
// Destroying the engine cancels its recognition task and waits for it to end.
class SlidingWindowAsrManager {
public:
    using Updates = platform::dispatch::Channel<SlidingWindowTranscriptionUpdate>;

    // Logs the geometry; loads nothing.
    static std::shared_ptr<SlidingWindowAsrManager> create(SlidingWindowAsrConfig config = {});
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }

    // Downloads the v3 bundle (int8 encoder) into `folder` (none: the default folder) when
    // missing, loads it and installs it.
    void loadModels(const std::optional<std::filesystem::path>& folder, const ProgressHandler& progressHandler = {});
    // Installs a loaded bundle in a new batch recognizer (kept even when installing fails).
    void loadModels(const AsrModels& models);

    // Validates the configuration, then starts the recognition task for `source` with a fresh
    // decoder state and no kept tokens (the buffer, window position and transcripts stay).
    // Throws invalidConfiguration, ASRError::notInitialized without models, and
    // streamAlreadyExists while a recognition task is still running (one reader per input).
    void startStreaming(AudioSource source);
    // Queues a buffer of any format for the recognition task; dropped once the input is closed.
    void streamAudio(std::shared_ptr<const platform::audio::PCMBuffer> buffer);
    // A new update channel that replaces the previous one (which then receives nothing more).
    // Closing the channel ends delivery to it; the engine forgets it at its next update.
    std::shared_ptr<Updates> transcriptionUpdates();

    // Closes the input, waits for the recognition task to decode what was queued and flush the
    // rest, and returns the transcript. Throws the last window's modelProcessingFailed when every
    // window failed.
    std::string finish();
    // A new stream position 0 with empty transcripts, counters, kept tokens and a fresh decoder
    // state; the input, the recognition task, the update channel and the source stay.
    void reset();
    // Closes the input, cancels the recognition task (a window in progress is dropped) and ends
    // the update channel. The engine takes no more audio afterwards.
    void cancel();
    // cancel(), then the recognizer's models are released and the recognizer dropped.
    void cleanup();

    // Builds a boosting session for `vocabulary` on the CTC pair (without a configuration the
    // rescorer's defaults) and rescores the following windows with it, replacing any earlier
    // session. A session that cannot be built throws and leaves the earlier setting in place.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // The session windows are rescored with; none (the default) turns rescoring off.
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;

    // Stream frames: every window frame plus the window's frame offset (its first sample / 1280).
    static std::vector<std::int64_t> applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                            std::int64_t windowStartSample);
    // The two texts, an empty one left out, joined by one blank.
    static std::string appendingVolatile(std::string_view a, std::string_view b);
    // The text without `word` when that is the whole text or its last blank-separated word
    // ("the log" less "log" is "the"; "the catalog" keeps its "log"); none otherwise.
    static std::optional<std::string> removingLastWord(std::string_view text, std::string_view word);
    // The last word of a window as written into the transcript: the replacement of its last raw
    // word when the latest applied replacement of that word (compared lower-cased, without
    // surrounding punctuation and blanks) has one, else the rendered text's last word. None when
    // the raw text has no word.
    static std::optional<std::string> renderedLastWord(std::string_view rawText, std::string_view renderedText,
                                                       std::span<const RescoringResult> replacements);

private:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);

    // A started recognition task: its thread, its token and when it has ended.
    struct RecognitionTask {
        platform::CancellationToken cancellation;
        std::promise<void> done;
        std::shared_future<void> ended = done.get_future().share();
        std::thread thread;
    };

    void runRecognition(const platform::CancellationToken& cancellation);
    // The window schedule: decodes every window whose right context has arrived.
    void appendSamplesAndProcess(std::span<const float> samples, const platform::CancellationToken& cancellation);
    // At the end of the input: the audio after the last chunk, without right context.
    void flushRemaining(const platform::CancellationToken& cancellation);
    // Drops the buffered samples before max(0, nextWindowCenterStart - L - C).
    void trimBuffer();
    std::shared_ptr<RecognitionTask> currentTask() const;
    // Cancels the task's token, then closes the input and the update channel.
    void stopTask();
    void joinTask();
    std::string finalTranscriptLocked() const;
    int decoderLayersLocked() const;

    // SlidingWindowAsrManager+Windows.cpp; all run with mutex_ held.
    void processWindow(std::span<const float> samples, std::int64_t windowStartSample, bool isLastChunk,
                       const platform::CancellationToken& cancellation);
    // Removes the tokens the window decoded again and their text from the transcript.
    void takeBackTokens(std::int64_t dropped);
    void stripFromTranscript(const std::string& removedText);
    // The window text after rescoring and what the rescorer did; without a session (or without
    // an output) the text as decoded.
    struct WindowRescoring {
        std::string text;
        std::vector<RescoringResult> replacements;             // the applied ones, in order
        std::optional<std::vector<std::string>> detectedTerms; // none without a session
        std::optional<std::vector<std::string>> appliedTerms;  // none when nothing was written
    };
    WindowRescoring rescoreWindow(const std::string& text, const AsrManager::ChunkTranscription& chunk,
                                  std::span<const float> samples) const;
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm, double totalSeconds);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    void publish(SlidingWindowTranscriptionUpdate update);

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::int64_t leftSamples_;
    const std::int64_t chunkSamples_;
    const std::int64_t rightSamples_;
    // Thread-safe on their own.
    platform::dispatch::Channel<std::shared_ptr<const platform::audio::PCMBuffer>> input_;

    // Guards the two handles cancel() needs, so that it never waits for a window. Taken after
    // mutex_ when both are needed.
    mutable std::mutex channelsMutex_;
    std::shared_ptr<Updates> updates_;      // guarded by channelsMutex_
    std::shared_ptr<RecognitionTask> task_; // guarded by channelsMutex_

    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<std::int64_t> accumulatedTokenTimestamps_; // -1 where a window reported too few frames
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

} // namespace norvox

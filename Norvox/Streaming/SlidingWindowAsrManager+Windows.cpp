// One window of the sliding-window recognizer: the decode, the take-back of the tokens it
// decoded again, the kept tokens and their stream frames, the vocabulary rescoring, the
// confirmation rule and the update; the recovery after a failure; and the boosting session.
#include "Norvox/Streaming/SlidingWindowAsrManager.hpp"

#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Unicode.hpp"

#include <chrono>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

constexpr std::int64_t samplesPerFrame = 1280; // one encoder frame, 80 ms

// Removes `word` from the end of `text` when it is all of it or its last space-separated word.
bool stripLastWord(std::string& text, const std::string& word) {
    // The text is replaced only on a match; otherwise it stays untouched and the false result lets
    // the caller try another text or another candidate.
    auto stripped = SlidingWindowAsrManager::removingLastWord(text, word);
    if (stripped) text = std::move(*stripped);
    return stripped.has_value();
}

bool isTrimmedFromWords(char32_t c) { return c == U'\t' || unicode::isSpaceSeparator(c) || unicode::isPunctuation(c); }

// A word lower-cased and trimmed of Unicode punctuation and blanks (not line breaks) at both ends.
std::string normalizedWord(std::string_view word) {
    const auto lowered = unicode::lowercased(word);
    // These start values describe an empty range, so a word made only of trimmed characters leaves
    // start at or past end and yields an empty string. For "Log," the first kept character sets
    // start to 0 and the last one moves end to 3, giving "log". Punctuation inside the word, as in
    // "don't", lies between the two and is kept.
    std::size_t start = lowered.size(), end = 0;
    for (std::size_t offset = 0; offset < lowered.size();) {
        const auto at = offset;
        if (!isTrimmedFromWords(unicode::nextCodePoint(lowered, offset))) {
            start = std::min(start, at);
            end = offset;
        }
    }
    return start < end ? lowered.substr(start, end - start) : std::string();
}

// The space-separated words of a text, empty pieces dropped.
std::vector<std::string_view> spaceSeparatedWords(std::string_view text) {
    // The pieces are views into the text, so the text must outlive the returned list.
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= text.size();) {
        // A missing space is clamped to the text size, so the last word is taken and start then
        // moves one past the end, which stops the loop. Two spaces in a row give space equal to
        // start, and that empty piece is skipped.
        const auto space = std::min(text.find(' ', start), text.size());
        if (space > start) words.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

} // namespace

std::vector<std::int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                                          std::int64_t windowStartSample) {
    // Whole-number division: a window starting at sample 32000 has offset 25, so its frame 3
    // becomes stream frame 28. A start that is not a multiple of 1280 is rounded down to the frame
    // that contains it.
    const auto offset = windowStartSample / samplesPerFrame;
    std::vector<std::int64_t> shifted(frames.begin(), frames.end());
    for (auto& frame : shifted)
        frame += offset;
    return shifted;
}

std::string SlidingWindowAsrManager::appendingVolatile(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    return std::string(a) + " " + std::string(b);
}

std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(std::string_view rawText,
                                                                     std::string_view renderedText,
                                                                     std::span<const RescoringResult> replacements) {
    const auto rawWords = spaceSeparatedWords(rawText);
    if (rawWords.empty()) return std::nullopt;
    const auto lastRaw = normalizedWord(rawWords.back());
    // Searched from the back, so that the latest applied replacement of the last raw word decides.
    // If that one carries no replacement word, the search ends there instead of falling through to
    // an older one, and the rendered text supplies the word.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || normalizedWord(it->originalWord) != lastRaw) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        break;
    }
    const auto renderedWords = spaceSeparatedWords(renderedText);
    if (renderedWords.empty()) return std::nullopt;
    return std::string(renderedWords.back());
}

std::optional<std::string> SlidingWindowAsrManager::removingLastWord(std::string_view text, std::string_view word) {
    if (text == word) return std::string();
    // The size test comes first because it keeps the index of the preceding character in range.
    // That character must be a space, so a match that starts inside a longer word is refused. The
    // word argument may itself hold spaces: "turn off the log" less "the log" leaves "turn off".
    if (text.size() > word.size() && text.ends_with(word) && text[text.size() - word.size() - 1] == ' ') {
        return std::string(text.substr(0, text.size() - word.size() - 1));
    }
    return std::nullopt;
}

// Decodes one window and commits it in a fixed order: the new decoder state, the removal of tokens
// decoded again, the new tokens and frames, the transcript, and last the update for the reader. A
// window that fails or is cancelled during the decode returns before any of these steps, so it
// adds no tokens or text. The caller holds mutex_ throughout.
void SlidingWindowAsrManager::processWindow(std::span<const float> samples, std::int64_t windowStartSample,
                                            bool isLastChunk, const platform::CancellationToken& cancellation) {
    const auto started = std::chrono::steady_clock::now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) return;

    // The decode works on a copy, so a failed window leaves the stored state as it was.
    AsrManager::ChunkTranscription chunk;
    std::optional<TdtDecoderState> state;
    try {
        // Copied inside the try block, so a failing copy is counted and recovered from like a
        // failing decode.
        state = TdtDecoderState::copyOf(*decoderState_);
        chunk = asrManager_->transcribeChunk(samples, *state, accumulatedTokens_, accumulatedTokenTimestamps_,
                                             windowStartSample / samplesPerFrame, isLastChunk, config_.language,
                                             cancellation);
    } catch (const platform::CancellationError&) {
        return;
    } catch (...) {
        // An error of another type that arrives once the task is cancelled is treated as part of
        // the cancellation, so it neither counts as a failed window nor triggers recovery.
        if (cancellation.isCancelled()) return;
        ++failedWindowCount_;
        // Kept beyond this window, because finish() throws it when no window succeeded.
        lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                      "): " + lastWindowError_->what());
        attemptErrorRecovery(std::make_exception_ptr(*lastWindowError_));
        return;
    }
    decoderState_ = std::move(state);
    // Must run before the new tokens are appended: it cuts from the end of the kept tokens, which
    // at this point still belong to earlier windows.
    takeBackTokens(chunk.droppedPreviousTokens);

    const auto frames = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
    // Measured here, so the time covers the decode and the take-back but not the detokenizing or
    // the vocabulary rescoring below.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto text = asrManager_->convertTokensToText(chunk.tokens);
    auto timings = asrManager_->createTokenTimings(chunk.tokens, frames, chunk.confidences, {});
    const float confidence = asrManager_->calculateConfidence(static_cast<std::int64_t>(chunk.tokens.size()),
                                                              unicode::trimmed(text).empty(), chunk.confidences);
    const ASRResult decoded{
        text,           confidence,  static_cast<double>(samples.size()) / SlidingWindowAsrConfig::sampleRate,
        processingTime, timings,     std::nullopt,
        std::nullopt,   std::nullopt};

    // Kept with their stream frames; -1 stands for a frame the window did not report.
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    // One frame is pushed per token even when the window reported fewer frames, which keeps both
    // lists the same length, so an index means the same token in each.
    for (std::size_t i = 0; i < chunk.tokens.size(); ++i)
        accumulatedTokenTimestamps_.push_back(i < frames.size() ? frames[i] : -1);

    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                  "', time: " + platform::decimalText(processingTime, 3) + "s)");

    // The end of all audio buffered so far, not the end of this window. With 16000 samples already
    // dropped and 160000 in the buffer it is 176000 / 16000 = 11 seconds.
    const double totalSeconds =
        static_cast<double>(bufferStartIndex_ + std::ssize(sampleBuffer_)) / SlidingWindowAsrConfig::sampleRate;
    auto rescoring = rescoreWindow(text, chunk, samples);
    // The confidence and timings stay those of the decode; only the text and the term lists come
    // from the rescoring.
    const auto result = decoded.withRescoring(rescoring.text, rescoring.detectedTerms, rescoring.appliedTerms);
    const bool shouldConfirm = totalSeconds >= config_.minContextForConfirmation &&
                               static_cast<double>(confidence) >= config_.confirmationThreshold;
    updateTranscriptionState(result, shouldConfirm, totalSeconds);
    // Remembered for the next window, whose take-back may have to find this word in the transcript
    // in its rescored spelling. It is set only now because the take-back above still needed the
    // previous window's word.
    lastWindowRenderedLastWord_ = renderedLastWord(text, rescoring.text, rescoring.replacements);

    // Last, because it moves the rescored text and term lists away, and the transcript and the
    // remembered word were built from them.
    publish({std::move(rescoring.text), shouldConfirm, confidence, std::chrono::system_clock::now(), chunk.tokens,
             std::move(timings), std::move(rescoring.detectedTerms), std::move(rescoring.appliedTerms)});
}

SlidingWindowAsrManager::WindowRescoring
SlidingWindowAsrManager::rescoreWindow(const std::string& text, const AsrManager::ChunkTranscription& chunk,
                                       std::span<const float> samples) const {
    WindowRescoring rescoring{text, {}, std::nullopt, std::nullopt};
    if (!vocabularyBoosting_ || !asrManager_) return rescoring;
    // An empty list instead of none tells the reader that a session was active, even if the
    // rescorer returns no output.
    rescoring.detectedTerms.emplace();
    // The session reads token times from the window's first sample.
    const auto localTimings = asrManager_->createTokenTimings(chunk.tokens, chunk.timestamps, chunk.confidences, {});
    auto output = vocabularyBoosting_->rescore(text, localTimings, samples);
    if (!output) return rescoring;
    rescoring.text = std::move(output->text);
    std::vector<std::string> applied;
    // Rejected replacements are dropped. An accepted one without a replacement word is still kept
    // in the list, where renderedLastWord() sees it, but it adds no applied term.
    for (auto& replacement : output->replacements) {
        if (!replacement.shouldReplace) continue;
        if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
        rescoring.replacements.push_back(std::move(replacement));
    }
    if (!applied.empty()) rescoring.appliedTerms = std::move(applied);
    rescoring.detectedTerms = std::move(output->detectedTerms);
    return rescoring;
}

void SlidingWindowAsrManager::takeBackTokens(std::int64_t dropped) {
    const auto kept = std::ssize(accumulatedTokens_);
    // Taking back every kept token (or more) is no take-back: the window restarted the text.
    if (dropped < 1 || dropped >= kept) return;
    // Copied before the list shrinks, since the text of these tokens is needed afterwards to
    // shorten the transcript. With 10 kept tokens and 2 dropped, the last 2 are copied and 8
    // remain.
    const std::vector<int> removed(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
    accumulatedTokens_.resize(static_cast<std::size_t>(kept - dropped));
    // Limited to the length of the frame list, so that the unsigned subtraction below cannot wrap
    // around.
    const auto frames = std::min(dropped, std::ssize(accumulatedTokenTimestamps_));
    accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - static_cast<std::size_t>(frames));
    if (const auto text = asrManager_->convertTokensToText(removed); !text.empty()) stripFromTranscript(text);
}

void SlidingWindowAsrManager::stripFromTranscript(const std::string& removedText) {
    // The removed text as decoded, then as the previous window wrote it (a rescored word).
    std::vector<std::string> candidates{removedText};
    if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
    for (const auto& candidate : candidates) {
        // The volatile text is tried first because it holds the newest words; the confirmed text
        // is reached only when that does not end in the candidate. The first match ends the
        // search, so one take-back shortens one transcript once. If "cat" was rescored to "Kat",
        // the decoded form finds nothing and the second candidate does. Without a match both
        // transcripts stay as they are.
        if (stripLastWord(volatileTranscript_, candidate) || stripLastWord(confirmedTranscript_, candidate)) return;
    }
}

void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm,
                                                       double totalSeconds) {
    // Confirmation moves the earlier volatile text, not this window's text, which becomes the new
    // volatile part. With confirmed "a", volatile "b" and window text "c", a confirming window
    // gives "a b" and "c"; a window that does not confirm leaves "a" and gives "b c". Either way
    // the two transcripts joined read the same.
    if (shouldConfirm) {
        if (!volatileTranscript_.empty())
            confirmedTranscript_ = appendingVolatile(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + describeFloat(result.confidence) + ", " + platform::decimalText(totalSeconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    volatileTranscript_ = appendingVolatile(volatileTranscript_, result.text);
    // Confirmation needs both enough context and enough confidence, so once the context suffices,
    // confidence is what was missing.
    const auto reason = totalSeconds >= config_.minContextForConfirmation
                            ? std::string("low confidence")
                            : "insufficient context (" + platform::decimalText(totalSeconds, 1) + "s)";
    logger_.debug("VOLATILE (" + describeFloat(result.confidence) + "): " + reason + " - updated volatile '" +
                  result.text + "'");
}

// Rethrows the error to sort it by type and case. Only a model failure, or an exception that is
// not a SlidingWindowAsrError, resets the decoder; the other cases are just logged. The pointer
// must not be null, and the caller must hold mutex_, because the reset replaces the decoder state.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + platform::describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        using Case = SlidingWindowAsrError::Case;
        switch (failure.errorCase()) {
        case Case::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case Case::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Case::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // Built before the lock is taken: tokenizing the terms does not hold up the windows.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, std::move(ctcModels), config);
    const auto terms = vocabulary.terms.size();
    const std::lock_guard lock(mutex_);
    // Windows are decoded under the same lock, so a window is rescored by one session from start
    // to end and the new one takes effect with the next window.
    vocabularyBoosting_ = std::move(session);
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    const std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

// Waits for a window in progress. The choice also affects the final transcript, which is read from
// the kept tokens without a session and from the two transcripts with one.
void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session) {
    const std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    // Only the decoder state starts afresh. The kept tokens and transcripts remain, so the windows
    // after a failure continue the same text.
    decoderState_ = TdtDecoderState::make(decoderLayersLocked());
    logger_.info("Successfully reset decoder state during error recovery");
}

} // namespace norvox

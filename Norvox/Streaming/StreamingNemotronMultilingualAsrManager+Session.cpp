/*
 * Carries an utterance from audio to text. Samples collect in audioBuffer_, whole chunks are
 * decoded from the position audioBufferOffset_, and finish pads and decodes the rest, turns the
 * accumulated ids into text and keeps a summary for later queries. The calls that decode go
 * through runDeliveringPartials, which holds mutex_ during the work and hands partial texts to the
 * callback after releasing it. finish empties the token lists but does not itself reset the
 * decoder state; that is the task of reset.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

namespace norvox {
namespace {

// The consumed front of the audio buffer is cut off once it passes this many chunks.
constexpr std::int64_t compactionChunks = 16;

} // namespace

// Queues the samples and decodes nothing; they wait for the next process or finish call. Unlike
// process, it does not need the models to be ready.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converted before taking the lock: conversion is stateless and the slow part.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    const std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::PCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

// The returned string is empty by design of the flow: text reaches the caller through the partial
// callback, getPartialTranscript and finish. If the manager is not ready, it throws before the
// samples are queued, so they are not kept.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    runDeliveringPartials([&] {
        if (!readyLocked()) throw ASRError::notInitialized();
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        decodePendingChunks();
    });
    return {};
}

// Takes whole chunks and leaves the remainder for later audio. With 8000 samples per chunk and
// 20000 pending, the first pass decodes 8000 and passes the following 8000 as `next`, the second
// pass has 12000 left and no full `next`, and 4000 samples stay.
void StreamingNemotronMultilingualAsrManager::decodePendingChunks() {
    const auto chunkSamples = static_cast<std::size_t>(config_->chunkSamples());
    while (audioBuffer_.size() - static_cast<std::size_t>(audioBufferOffset_) >= chunkSamples) {
        // This view points into audioBuffer_, so the buffer must not grow or shrink while the
        // chunk is processed; that is why compaction waits until processTrackedChunk has returned.
        const std::span<const float> pending(audioBuffer_.data() + audioBufferOffset_,
                                             audioBuffer_.size() - static_cast<std::size_t>(audioBufferOffset_));
        std::optional<std::span<const float>> next;
        if (pending.size() >= 2 * chunkSamples) next = pending.subspan(chunkSamples, chunkSamples);
        processTrackedChunk(pending.first(chunkSamples), next,
                            [&] { audioBufferOffset_ += static_cast<std::int64_t>(chunkSamples); });
        compactAudioBuffer();
    }
}

// Decodes one chunk, marks it consumed and then updates the rescue bookkeeping. If the decoding
// throws, `consume` is not called, so the chunk stays pending and the next decode starts with it
// again.
void StreamingNemotronMultilingualAsrManager::processTrackedChunk(std::span<const float> chunk,
                                                                  std::optional<std::span<const float>> next,
                                                                  const std::function<void()>& consume) {
    // Whether the chunk is tracked, and its first frame, are noted before decoding, so the later
    // steps work with the values the chunk began with.
    const bool tracked = rescueActive();
    const auto start = rescue_.rescueFrameCursor;
    processChunkLocked(chunk, next);
    // Decoded, the chunk leaves the buffer before the rescue looks at it: a rescue that fails
    // must not leave it to be decoded a second time.
    consume();
    if (!tracked) return;
    // Counts in whole frames: 2000 samples at 500 per frame move the cursor on by 4.
    // updateRescueSpans then gets the old position as the start of the chunk.
    rescue_.rescueFrameCursor += static_cast<std::int64_t>(chunk.size()) / samplesPerFrame;
    updateRescueSpans(chunk, start);
}

// Erasing at the front moves all remaining samples, so it is put off until enough has been
// consumed. With 8000 samples per chunk, an offset of 128000 is left alone and one of 136000 is
// cut off and set back to 0.
void StreamingNemotronMultilingualAsrManager::compactAudioBuffer() {
    if (audioBufferOffset_ <= compactionChunks * config_->chunkSamples()) return;
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
    audioBufferOffset_ = 0;
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::string text;
    runDeliveringPartials([&] { text = finishLocked(); });
    return text;
}

std::string StreamingNemotronMultilingualAsrManager::finishLocked() {
    if (!readyLocked() || !tokenizer_) throw ASRError::notInitialized();
    // Every whole chunk first, then the rest padded: nothing pending is dropped.
    decodePendingChunks();
    const auto chunkSamples = static_cast<std::size_t>(config_->chunkSamples());
    const auto remaining = audioBuffer_.size() - static_cast<std::size_t>(audioBufferOffset_);
    if (remaining > 0) {
        // Fewer samples than a chunk are left at this point, and the model works on full chunks:
        // 3000 samples left of 8000 are followed by 5000 zeros.
        if (remaining < chunkSamples) audioBuffer_.resize(audioBuffer_.size() + chunkSamples - remaining, 0.0f);
        // A copy: the buffer is emptied before the rescue reads the chunk.
        const auto first = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
        const std::vector<float> tail(first, first + static_cast<std::ptrdiff_t>(chunkSamples));
        processTrackedChunk(tail, std::nullopt, [&] {
            audioBuffer_.clear();
            audioBufferOffset_ = 0;
        });
    }
    // No further chunk will come to close an open span. It is closed before the ids are decoded,
    // so that tokens it may add are part of the final text.
    if (blankRescueEnabled() && rescueRmsThreshold() > 0 && rescue_.rescueSpanOpen) closeSpanAndMaybeRescue();

    const auto decoded = tokenizer_->decode(output_.accumulatedTokenIds);
    // A language tag met during decoding takes precedence; the one found in the whole token list
    // just fills the gap.
    if (!language_.firstDetectedLanguage) language_.firstDetectedLanguage = decoded.detectedLanguage;
    // Saved before the lists are cleared, for lastDecodeStats and finishWithTokenTimings. The
    // chunk count is copied but not cleared, so it runs on over several finishes until a reset
    // replaces output_.
    lastFinishTokenCount_ = static_cast<std::int64_t>(output_.accumulatedTokenIds.size());
    lastFinishDetectedLanguage_ = language_.firstDetectedLanguage;
    lastFinishProcessedChunks_ = output_.processedChunks;
    lastFinishTokenTimings_ = output_.accumulatedTokenTimings;
    output_.accumulatedTokenIds.clear();
    output_.accumulatedTokenTimings.clear();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    if (!appendTerminalPunctuation_) return decoded.text;
    return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
}

// Reads the saved copy of the timings, because finish has already emptied the live list by the
// time it returns.
StreamingNemotronMultilingualAsrManager::FinishedUtterance
StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    auto text = finish();
    const std::lock_guard lock(mutex_);
    return {std::move(text), lastFinishTokenTimings_};
}

void StreamingNemotronMultilingualAsrManager::reset() {
    const std::lock_guard lock(mutex_);
    resetLocked();
}

// Clears audio, tokens and the detected language but keeps the models, the callback and the chosen
// prompt, so the next utterance can start with the same settings.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
    output_ = Output{};
    lastFinishTokenTimings_.clear();
    language_.firstDetectedLanguage.reset();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    // A failure is logged and not passed on, so that cleanup() still goes on to release everything
    // after it.
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    // Comes after the state reset, which could otherwise undo the prefix.
    if (language_.useForcedPrefix) applyForcedPrefixLogged();
}

// The reset runs first, since in the other order it could fill the state arrays again after they
// were released. Without the tokenizer, finish then throws notInitialized and getPartialTranscript
// returns an empty text.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    const std::lock_guard lock(mutex_);
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    models_.encoder.reset();
    models_.decoder.reset();
    models_.joint.reset();
    tokenizer_.reset();
    stream_.cacheChannel.reset();
    stream_.cacheTime.reset();
    stream_.cacheLen.reset();
    stream_.melCache.reset();
    stream_.hState.reset();
    stream_.cState.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// A run that is already delivering keeps the callback it copied; the new one is used by runs that
// end after this call.
void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    const std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingNemotronMultilingualAsrManager::transcriptLocked() {
    return tokenizer_ ? tokenizer_->decode(output_.accumulatedTokenIds).text : std::string();
}

// Queues the text instead of calling back, because mutex_ is held here. With no callback set, the
// cost of decoding the whole transcript is avoided.
void StreamingNemotronMultilingualAsrManager::notePartialLocked() {
    if (partialCallback_) pendingPartials_.push_back(transcriptLocked());
}

// Runs `operation` under the lock and calls the callback after the lock is gone, so a callback can
// call this object again without a deadlock. Partials queued before a failure are still delivered,
// and the failure is rethrown after them.
void StreamingNemotronMultilingualAsrManager::runDeliveringPartials(const std::function<void()>& operation) {
    std::exception_ptr failure;
    std::vector<std::string> partials;
    PartialCallback callback;
    {
        const std::lock_guard lock(mutex_);
        try {
            operation();
        } catch (...) {
            failure = std::current_exception();
        }
        // Emptied under the lock in the same step, so no text is delivered twice; if no callback
        // is set, the texts are dropped.
        partials = std::exchange(pendingPartials_, {});
        callback = partialCallback_;
    }
    if (callback) {
        for (const auto& text : partials)
            callback(text);
    }
    if (failure) std::rethrow_exception(failure);
}

// Decodes the tokens gathered so far and leaves pending audio untouched. It can also set the
// detected language, which is why it is not const.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    const std::lock_guard lock(mutex_);
    if (!tokenizer_) return {};
    auto decoded = tokenizer_->decode(output_.accumulatedTokenIds);
    if (!language_.firstDetectedLanguage) language_.firstDetectedLanguage = decoded.detectedLanguage;
    return std::move(decoded.text);
}

// Empty after finish, which clears this list; finishWithTokenTimings returns the timings of a
// finished utterance.
std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    const std::lock_guard lock(mutex_);
    return output_.accumulatedTokenTimings;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    const std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// Capitalises the start and adds a closing mark if there is none: "hello world" becomes "Hello
// world." and "ok!" becomes "Ok!". Outer whitespace is removed, except that a text of nothing else
// is returned unchanged.
std::string
StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                 const std::optional<std::string>& language) {
    const auto trimmed = platform::unicode::trimmed(text);
    if (trimmed.empty()) return text;
    // Works on whole characters, not bytes, since the first letter or the last mark may take
    // several bytes. The rest is cut by the size of the original cluster, because the upper-case
    // form may have another length.
    const auto clusters = platform::unicode::graphemeClusters(trimmed);
    auto tidied = platform::unicode::uppercased(clusters.front()) + trimmed.substr(clusters.front().size());
    static constexpr std::array<std::string_view, 7> terminal{".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    if (std::ranges::find(terminal, clusters.back()) != terminal.end()) return tidied;
    // The prefix test also covers regional codes such as "zh-CN" or "ja-JP". With no language
    // given, the plain full stop is used.
    const bool ideographic = language && (language->starts_with("zh") || language->starts_with("ja"));
    return tidied + (ideographic ? "\u3002" : ".");
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    const std::lock_guard lock(mutex_);
    // Looked up before any member changes, so a lookup that throws leaves the old prompt and
    // language code together.
    const auto id = config_->promptId(language);
    language_.currentPromptId = static_cast<std::int32_t>(id);
    language_.currentLanguageCode = language;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    if (language_.useForcedPrefix) applyForcedPrefixLogged();
}

// Turning it off just clears the flag; a prefix that has already been applied is not taken back
// here.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const std::lock_guard lock(mutex_);
    language_.useForcedPrefix = enabled;
    logger_.info(enabled ? "Forced prefix enabled" : "Forced prefix disabled");
    if (enabled) applyForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const std::lock_guard lock(mutex_);
    return language_.useForcedPrefix;
}

// The id becomes a 32-bit model input, so a value such as 2147483648 is refused before the cast
// could alter it. The stored language code is not changed.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    if (promptId < std::numeric_limits<std::int32_t>::min() || promptId > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Prompt id " + std::to_string(promptId) + " does not fit 32 bits");
    }
    const std::lock_guard lock(mutex_);
    language_.currentPromptId = static_cast<std::int32_t>(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const std::lock_guard lock(mutex_);
    return language_.currentPromptId;
}

// Has no value until a tag token is emitted or a transcript decode reports a language. It outlasts
// finish and is cleared by a reset.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const std::lock_guard lock(mutex_);
    return language_.firstDetectedLanguage;
}

} // namespace norvox

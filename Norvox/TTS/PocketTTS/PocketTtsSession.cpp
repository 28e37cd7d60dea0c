/*
 * Turns queued text pieces into audio frames on one worker thread. The thread takes pieces from
 * text_ one by one; takePiece() trims and splits each, and generateChunk() sends every chunk to
 * the stateful generator or down the plain path, with the frames leaving through frameChannel_.
 * rng_ and mimiState_ run on across chunks and pieces, so the order of the chunks affects the
 * output. Ending the work takes both token_ and the closing of text_.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <exception>

namespace norvox {
namespace {

namespace synth = PocketTtsSynthesizer;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSession");
    return log;
}

} // namespace

std::shared_ptr<PocketTtsSession> PocketTtsSession::makePlain(Setup setup, PlainPath plain) {
    return std::shared_ptr<PocketTtsSession>(new PocketTtsSession(std::move(setup), std::move(plain), nullptr));
}

std::shared_ptr<PocketTtsSession>
PocketTtsSession::makeStateful(Setup setup, std::unique_ptr<PocketTtsStatefulChunkGenerator> stateful) {
    return std::shared_ptr<PocketTtsSession>(new PocketTtsSession(std::move(setup), std::nullopt, std::move(stateful)));
}

// setup_ is declared before rng_ and mimiState_, so it is filled when their initialisers read it;
// that order must stay. setup_.mimiState is moved-from afterwards, and only mimiState_ is used.
PocketTtsSession::PocketTtsSession(Setup setup, std::optional<PlainPath> plain,
                                   std::unique_ptr<PocketTtsStatefulChunkGenerator> stateful)
    : setup_(std::move(setup)), plain_(std::move(plain)), stateful_(std::move(stateful)), rng_(setup_.seed),
      mimiState_(std::move(setup_.mimiState)) {
    setup_.maxTokensPerChunk = synth::effectiveMaxTokensPerChunk(setup_.maxTokensPerChunk, setup_.voiceCachePosition);
}

PocketTtsSession::~PocketTtsSession() {
    stop();
    const std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    // The generation thread may itself let go of the last reference; it then ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // After the detach the thread's body uses only what it captured: the weak pointer and its
        // shares of the two channels.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void PocketTtsSession::start() {
    const std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    // The thread waits for text without holding the session, so dropping the session ends it.
    auto body = [weak, text = text_, frames = frameChannel_] {
        while (const auto piece = text->receive()) {
            const auto session = weak.lock();
            if (!session || !session->takePiece(*piece)) return;
        }
        // A false from takePiece() means it has closed the channel itself, so this close serves
        // the end of the input.
        frames->close();
    };
    {
        const std::lock_guard lock(threadMutex_);
        thread_ = std::thread(std::move(body));
    }
    // The callback holds the session weakly because the session owns the channel; a shared_ptr
    // here would form a cycle. It calls stop() and not cancel(), so the reader's side does not
    // wait for the thread.
    frameChannel_->onTermination([weak] {
        if (const auto session = weak.lock()) session->stop();
    });
}

synth::FrameStream PocketTtsSession::handOverFrames(const std::shared_ptr<PocketTtsSession>& session) {
    return std::move(session->frames_).keeping(session);
}

void PocketTtsSession::enqueue(std::string text) { text_->send(std::move(text)); }

void PocketTtsSession::finish() { text_->close(); }

void PocketTtsSession::stop() {
    // Both steps are needed: the token ends a piece under way, and closing text_ ends a wait for
    // the next one.
    token_.cancel();
    text_->close();
}

void PocketTtsSession::cancel() {
    stop();
    const std::lock_guard lock(threadMutex_);
    // A thread that joins itself would deadlock, and a thread already joined is no longer
    // joinable, so a second call passes through.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PocketTtsSession::takePiece(const std::string& piece) {
    if (token_.isCancelled()) {
        frameChannel_->close();
        return false;
    }
    const auto text = platform::unicode::trimmed(piece);
    // A blank piece yields no frames and does not use up an utterance index.
    if (text.empty()) return true;
    try {
        const auto chunks = synth::chunkTextWithMetadata(
            text, {setup_.constants->tokenizer, setup_.maxTokensPerChunk, setup_.voiceCachePosition, setup_.language},
            std::min<std::int64_t>(setup_.maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk));
        const auto count = static_cast<std::int64_t>(chunks.size());
        logger().info("Session enqueued '" + text + "', " + std::to_string(count) + " chunk(s)");
        for (std::int64_t index = 0; index < count; ++index) {
            if (token_.isCancelled() ||
                generateChunk(chunks[static_cast<std::size_t>(index)], index, count) == synth::ChunkEnd::cancelled) {
                break;
            }
        }
    } catch (const platform::CancellationError&) {
        // A model call that saw the cancellation ends the session as a cancellation does.
        if (!token_.isCancelled()) {
            // With token_ not cancelled, the cancellation came from elsewhere, so the reader gets
            // it as an error.
            frameChannel_->close(std::current_exception());
            return false;
        }
    } catch (...) {
        frameChannel_->close(std::current_exception());
        return false;
    }
    ++utteranceIndex_;
    // Read again, because a cancellation can arrive after the last chunk's check or as the
    // exception caught above; either way the stream ends without an error.
    if (!token_.isCancelled()) return true;
    frameChannel_->close();
    return false;
}

synth::ChunkEnd PocketTtsSession::generateChunk(const synth::TextChunk& chunk, std::int64_t chunkIndex,
                                                std::int64_t chunkCount) {
    // The sink captures this call's parameters by reference, so it must not be kept after the call
    // returns.
    const synth::FrameSink emit = [&](std::vector<float> samples, std::int64_t step) {
        frameChannel_->send({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex_});
    };
    if (stateful_) return stateful_->generateChunk(chunk, chunkIndex, rng_, mimiState_, emit, token_);
    return generatePlainChunk(chunk, chunkIndex, emit);
}

synth::ChunkEnd PocketTtsSession::generatePlainChunk(const synth::TextChunk& chunk, std::int64_t chunkIndex,
                                                     const synth::FrameSink& emit) {
    if (!plain_) throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto& conditioning = plain_->conditioning;
    const auto normalized = synth::normalizeText(chunk.text, chunk.isMidSentence, setup_.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    logger().info(label + ": '" + normalized.text + "'");
    std::vector<int> tokens;
    if (!normalized.text.empty()) tokens = setup_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = synth::embedTokens(tokens, *setup_.constants);
    auto cache = synth::cloneKVCacheState(plain_->voiceKVSnapshot);
    const PocketTtsVoiceData noVoice;
    // The copied cache already holds the voice, so empty voice data goes in. The optional prefill
    // model and keys become raw pointers, null when absent, to objects that plain_ keeps alive
    // during the call.
    synth::prefillText(
        {.voice = noVoice,
         .textEmbeddings = embeddings,
         .model = *conditioning.condModel,
         .layerKeys = conditioning.condLayerKeys,
         .prefillModel = conditioning.condPrefillModel.get(),
         .prefillLayerKeys = conditioning.condPrefillLayerKeys ? &*conditioning.condPrefillLayerKeys : nullptr,
         .useFastPrefill = conditioning.useCondPrefill},
        cache, token_);
    return synth::generateChunkFrames(
        cache, normalized, plain_->frameModels, setup_.temperature, rng_, mimiState_,
        [&](std::int64_t step) { logger().info(label + " EOS at step " + std::to_string(step)); }, emit, token_);
}

} // namespace norvox

/*
 * Produces the audio of a planned text chunk by chunk and sends it through a channel to a
 * consumer. For each chunk, generate() has the text normalised, tokenised and embedded, a new
 * cache prefilled with voice and text, and the frame loop run on that cache. The noise generator
 * and the Mimi state are members, so chunks must run in order. Errors leave through the channel's
 * close, not as exceptions.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"

#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"
#include "platform/core/CancellationError.hpp"

#include <exception>

namespace norvox::PocketTtsSynthesizer {

// chunkCount_ is taken from the member chunks_, which is declared before it and so already filled;
// the parameter has been moved from by then.
StreamingGenerator::StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                       PocketTtsVoiceData voiceData, std::vector<TextChunk> chunks,
                                       Conditioning conditioning, FrameModels frameModels, MimiState mimiState,
                                       SeededRNG rng, float temperature, PocketTtsLanguage language)
    : constants_(std::move(constants)), voiceData_(std::move(voiceData)), chunks_(std::move(chunks)),
      conditioning_(std::move(conditioning)), frameModels_(std::move(frameModels)), mimiState_(std::move(mimiState)),
      rng_(rng), chunkCount_(static_cast<std::int64_t>(chunks_.size())), temperature_(temperature),
      language_(language) {}

void StreamingGenerator::generate(FrameChannel& frames, const platform::CancellationToken& token) {
    try {
        for (std::size_t index = 0; index < chunks_.size(); ++index) {
            // The token is checked as well as the result, so a cancellation that arrives just as a
            // chunk finishes does not start the next one.
            if (generateChunk(index, frames, token) == ChunkEnd::cancelled || token.isCancelled()) break;
        }
        // Reached after the last chunk and after a cancelled one alike, so the consumer sees a
        // normal end in both cases.
        frames.close();
    } catch (const platform::CancellationError&) {
        // A model call that saw the cancellation: the stream ends normally, as at a step boundary.
        frames.close(token.isCancelled() ? nullptr : std::current_exception());
    } catch (...) {
        frames.close(std::current_exception());
    }
}

ChunkEnd StreamingGenerator::generateChunk(std::size_t index, FrameChannel& frames,
                                           const platform::CancellationToken& token) {
    const auto& chunk = chunks_[index];
    const auto chunkIndex = static_cast<std::int64_t>(index);
    const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    const std::string label = "Stream chunk " + std::to_string(chunkIndex + 1);
    logger().info(label + "/" + std::to_string(chunkCount_) + ": '" + normalized.text + "'");

    std::vector<int> tokens;
    // Text that normalises to nothing is not tokenised; the cache is then prefilled with an empty
    // list of text embeddings.
    if (!normalized.text.empty()) tokens = constants_->tokenizer.encode(normalized.text);
    const auto embeddings = embedTokens(tokens, *constants_);
    // Optional parts are passed as plain pointers into members, null when absent, so they stay
    // valid for the whole call.
    auto cache = prefillKVCache(
        {.voice = voiceData_,
         .textEmbeddings = embeddings,
         .bosBeforeVoice = constants_->bosBeforeVoice ? &*constants_->bosBeforeVoice : nullptr,
         .model = *conditioning_.condModel,
         .layerKeys = conditioning_.condLayerKeys,
         .prefillModel = conditioning_.condPrefillModel.get(),
         .prefillLayerKeys = conditioning_.condPrefillLayerKeys ? &*conditioning_.condPrefillLayerKeys : nullptr,
         .useFastPrefill = conditioning_.useCondPrefill},
        token);
    return generateChunkFrames(
        cache, normalized, frameModels_, temperature_, rng_, mimiState_,
        [&](std::int64_t step) { logger().info(label + " EOS at step " + std::to_string(step)); },
        [&](std::vector<float> samples, std::int64_t step) {
            // The chunk index sent is zero-based, while the log label counts from 1: index 0 of 3
            // is logged as "1/3".
            frames.send({std::move(samples), step, chunkIndex, chunkCount_, std::nullopt});
        },
        token);
}

} // namespace norvox::PocketTtsSynthesizer

/*
 * Drives recognition from samples to text. Each window passes through the mel front end, the
 * encoder and the decoding loop in transcribeWindow; transcribe does this once, while
 * transcribeLong repeats it over overlapping windows and merges the token streams. Token ids
 * become text only at the end, when byte pieces are gathered into UTF-8. A mutex held for the
 * whole call keeps transcriptions on one pipeline from overlapping.
 */
#include "Norvox/ASR/Offline/CoherePipeline.hpp"

#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/ASR/Offline/CohereAsrError.hpp"
#include "Norvox/ASR/Offline/CoherePipelineLogger.hpp"
#include "Norvox/ASR/Offline/TokenStreamMerge.hpp"
#include "platform/core/Unicode.hpp"

#include <chrono>

namespace norvox {
namespace {

constexpr std::size_t windowSamples = CohereAsrConfig::maxSamples;
// 30 s at 16 kHz. It must stay below the window size: neighbouring 35 s windows then share 5 s,
// the overlap the token merge works with.
constexpr std::size_t hopSamples = 480000;
constexpr int windowFrames = 3500;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The extractor is shared, and each window dereferences it without a test, so it must not be null.
CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {}

CoherePipeline::WindowResult CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                              CohereAsrConfig::Language language,
                                                              const GenerationOptions& options) const {
    auto features = melExtractor_->compute(audio);
    // The cut to 3500 frames happens here, on features: the audio has gone through the front end
    // in full.
    auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, windowFrames);
    // Stops before the encoder runs, since encoderValidFrames would otherwise raise an empty
    // window to one valid frame.
    if (fitted.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    WindowResult result;
    const auto encoderStart = Clock::now();
    const auto encoded = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
    result.encoderSeconds = secondsSince(encoderStart);
    const auto decoderStart = Clock::now();
    result.tokens =
        decodeCacheExternal(encoded, language, options, *models.decoder, usesStaticSelfMask(models.decoderVariant));
    result.decoderSeconds = secondsSince(decoderStart);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               const GenerationOptions& options) {
    const std::lock_guard lock(transcribing_);
    // Taken after the lock, so time spent waiting for another transcription is not counted.
    const auto start = Clock::now();
    if (audio.size() > windowSamples) {
        coherePipelineLogger().warning("transcribe recognises only the first 35 s of " + std::to_string(audio.size()) +
                                       " samples; use transcribeLong for longer audio");
    }
    auto window = transcribeWindow(audio, models, language, options);
    // The text must be built before the tokens are moved into the result.
    auto text = convertTokensToText(window.tokens, models.vocabulary);
    return {std::move(text), std::move(window.tokens), window.encoderSeconds, window.decoderSeconds,
            secondsSince(start)};
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   const GenerationOptions& options) {
    // Delegates before taking the lock: transcribe locks the same non-recursive mutex, so holding
    // it here would deadlock.
    if (audio.size() <= windowSamples) return transcribe(audio, models, language, options);
    const std::lock_guard lock(transcribing_);
    const auto start = Clock::now();
    TranscriptionResult result;
    // For 1,200,000 samples (75 s) the windows start at 0, 480000 and 960000, the last holding
    // 240000 samples. Another window starts only if the previous one ended before the audio did,
    // so the last always has more than the 5 s overlap.
    for (std::size_t begin = 0;; begin += hopSamples) {
        const auto end = std::min(audio.size(), begin + windowSamples);
        auto window = transcribeWindow(audio.subspan(begin, end - begin), models, language, options);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, 32, 4);
        if (begin + windowSamples >= audio.size()) break;
    }
    // Converting the merged ids once lets a character whose byte pieces come from two windows
    // still be joined.
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

std::vector<std::int32_t> CoherePipeline::mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                                            const std::vector<std::int32_t>& suffix, int windowTokens,
                                                            int minMatch) {
    // The qualifier is needed: an unqualified name would find this member and recurse.
    return norvox::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // The length test comes first and makes positions 3 and 4 readable. "<0xE2>" gives digits 14
    // and 2, hence 226.
    if (piece.size() != 6 || !piece.starts_with("<0x") || !piece.ends_with('>')) return std::nullopt;
    const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<std::int32_t>& tokens, const Vocabulary& vocabulary) {
    std::string text, pending;
    const auto flush = [&] {
        text += platform::unicode::sanitizeUtf8(pending);
        pending.clear();
    };
    for (const auto id : tokens) {
        // Skipped ids leave pending alone, so bytes on both sides of one still form a single
        // character.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(found->second)) {
            // One character may span several tokens: "<0xC3>" then "<0xA9>" make "é" only when
            // decoded together.
            pending += static_cast<char>(*byte);
            continue;
        }
        // Writes out gathered bytes ahead of the ordinary piece to keep the order of the tokens.
        flush();
        text += found->second;
    }
    flush();
    // Boundary marks become spaces first, so one at the start of the text is trimmed too.
    return texttrimming::trimmingWhitespaces(texttrimming::replacingWordBoundaries(text));
}

} // namespace norvox

/*
 * Runs a stateful model over one text chunk at a time and hands the resulting latents to a sink.
 * generateChunk rewinds the engine to the voice snapshot, prefills the text rows behind it, then
 * loops, feeding each latent back as the input of the next step. The engine and the snapshot
 * outlive the call, so later chunks skip the voice work. Within a chunk the order is fixed:
 * snapshot, reset, text prefill, frames.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStateGenerator.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsChunkStopRule.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <cmath>
#include <string>

namespace norvox {
namespace {

constexpr std::size_t embeddingWidth = PocketTtsConstants::embeddingDim;

// The chunk's text rows, one after another.
std::vector<float> textRows(const std::string& normalized, const PocketTtsConstantsBundle& constants) {
    // Empty text skips the tokenizer and gives zero rows, so the prefill in generateChunk is then
    // called with a row count of 0.
    if (normalized.empty()) return {};
    const auto ids = constants.tokenizer.encode(normalized);
    std::vector<float> flat;
    flat.reserve(ids.size() * embeddingWidth);
    for (const auto& row : PocketTtsSynthesizer::embedTokens(ids, constants))
        flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

} // namespace

PocketTtsStateGenerator::PocketTtsStateGenerator(PocketTtsStateModels models, PocketTtsVoiceData voice,
                                                 std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                                 float temperature, PocketTtsLanguage language, AppLogger logger)
    : models_(std::move(models)), voice_(std::move(voice)), constants_(std::move(constants)), temperature_(temperature),
      language_(language), logger_(std::move(logger)) {}

PocketTtsStateEngine& PocketTtsStateGenerator::engine() {
    if (!engine_) engine_ = std::make_unique<PocketTtsStateEngine>(models_, transformerLayers(language_));
    return *engine_;
}

std::vector<float> PocketTtsStateGenerator::promptRows() const {
    // These checks run before voiceSnapshot touches the engine, so bad voice data fails before any
    // model call.
    if (!constants_->bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language "
            "pack (Norvox #592 fix).");
    }
    const auto& bos = *constants_->bosBeforeVoice;
    if (bos.size() != embeddingWidth) {
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos.size()) +
                                               " floats, expected 1024");
    }
    // A longer prompt is accepted and only its first promptLength frames are used. At 1024 floats
    // a row, 125 frames need 128000 floats.
    const auto promptFloats = static_cast<std::size_t>(voice_.promptLength) * embeddingWidth;
    if (voice_.audioPrompt.size() < promptFloats) {
        throw PocketTTSError::processingFailed("PocketTTS voice prompt has " +
                                               std::to_string(voice_.audioPrompt.size()) + " floats, expected " +
                                               std::to_string(promptFloats));
    }
    std::vector<float> rows(bos.begin(), bos.end());
    rows.insert(rows.end(), voice_.audioPrompt.begin(),
                voice_.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
    return rows;
}

const PocketTtsStateEngine::Fp16Snapshot&
PocketTtsStateGenerator::voiceSnapshot(const platform::CancellationToken& token) {
    // The snapshot is stored only once it is complete. If the prefill throws, the member stays
    // empty and the next call starts again from a zeroed state.
    if (voiceSnapshot_) return *voiceSnapshot_;
    if (voice_.cacheSnapshot) {
        voiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice_.cacheSnapshot, transformerLayers(language_));
    } else if (voice_.promptLength < 1) {
        auto& state = engine();
        state.resetToZero();
        voiceSnapshot_ = state.captureSnapshot();
    } else {
        const auto rows = promptRows();
        auto& state = engine();
        state.resetToZero();
        // The extra row is the BOS row that promptRows puts first: a prompt of 125 frames prefills
        // 126 rows.
        state.prefill(rows, std::int64_t{voice_.promptLength} + 1, token);
        voiceSnapshot_ = state.captureSnapshot();
    }
    logger_.info("Session state voice snapshot ready at position " +
                 std::to_string(static_cast<std::int64_t>(voiceSnapshot_->position)));
    return *voiceSnapshot_;
}

void PocketTtsStateGenerator::generateChunk(const Chunk& chunk, SeededRNG& rng,
                                            const platform::CancellationToken& token, const FrameSink& sink) {
    requireStatePlacementSupport(/*brief=*/true);
    auto& state = engine();
    // Must come before the reset below, because making the snapshot may itself run the engine and
    // overwrite its state.
    const auto& voice = voiceSnapshot(token);
    const auto normalized = PocketTtsSynthesizer::normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info("Session chunk " + std::to_string(chunk.chunkIndex) + " (state): '" + normalized.text + "'");
    const auto rows = textRows(normalized.text, *constants_);

    state.reset(voice);
    state.prefill(rows, static_cast<std::int64_t>(rows.size() / embeddingWidth), token);
    const auto conditioned = static_cast<std::int64_t>(state.position());
    logger_.info("State KV prefilled to position " + std::to_string(conditioned));

    PocketTtsSynthesizer::ChunkStopRule rule(conditioned, normalized.text, normalized.framesAfterEos);
    // The first step has no previous latent, so the BOS embedding stands in its place.
    std::vector<float> sequence = constants_->bosEmbedding;
    for (std::int64_t step = 0; step < rule.budget(); ++step) {
        if (token.isCancelled()) return;
        const auto noise = drawNoise(temperature_, rng);
        const auto frame = state.generateFrame(sequence, noise, token);
        if (rule.recordEos(step, frame.eosLogit)) {
            logger_.info("Session chunk " + std::to_string(chunk.chunkIndex) + " (state) EOS at step " +
                         std::to_string(step));
        }
        // Leaves before the sink call, so the frame generated at this step is dropped, although
        // its noise has already been drawn from `rng`.
        if (rule.tailDone(step)) break;
        sink(frame.latent, step);
        sequence.assign(frame.latent.begin(), frame.latent.end());
    }
    // A cancellation during the last step must end quietly here and not reach the exhaustion
    // check, which may throw.
    if (token.isCancelled()) return;
    rule.checkExhaustion();
}

std::array<float, PocketTtsConstants::latentDim> PocketTtsStateGenerator::drawNoise(float temperature, SeededRNG& rng) {
    // Keeps the logarithm finite when u1 is 0: ln(2^-149) is about -103.3, which caps the radius
    // near 14.4. For any other u1, at least 2^-24, the sum rounds back to u1.
    constexpr float smallestSubnormal = 0x1.0p-149F;
    constexpr float twoPi = 6.283185F; // bits 0x40C90FDA
    constexpr std::uint32_t steps = (1U << 24) + 1;
    const auto uniform = [&] { return static_cast<float>(RandomDraws::bounded(rng, steps)) * 0x1.0p-24F; };
    const float scale = std::sqrt(temperature);
    std::array<float, PocketTtsConstants::latentDim> noise{};
    for (auto& value : noise) {
        // u1 is drawn before u2 in separate statements, which fixes the order of draws and keeps a
        // seeded run repeatable. Temperature 0 gives zero noise but still uses up the draws.
        const float u1 = uniform();
        const float u2 = uniform();
        const float radius = std::sqrt(-2.0F * std::log(u1 + smallestSubnormal));
        value = scale * radius * std::cos(twoPi * u2);
    }
    return noise;
}

} // namespace norvox

#pragma once

#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

class KokoroAneModelStore;

// Runs the legacy seven-stage Kokoro chain: the token ids of one phoneme string and a voice's
// two 128-value style halves become 24 kHz samples through the store's stage models, each
// stage's outputs copied into fresh arrays of the type the next model takes. Each stage's
// model is taken from the store under its short lock and run outside it, so several calls may
// run at once against one store; the token is checked at the start and between stages.
namespace KokoroAneSynthesizer {

// The model of one stage, or KokoroAneError::modelNotLoaded; called once per stage as its turn comes.
using StageModels = std::function<std::shared_ptr<const platform::coreml::MLModel>(KokoroAneStage stage)>;

// One synthesis. Throws KokoroAneError: invalidVoicePack for a style of another length (style_s
// first) before any model runs, modelNotLoaded for a stage the store lacks (found when its turn
// comes), predictionFailed for a failed prediction, unexpectedOutputShape for a missing output,
// nonFiniteModelOutput for a non-finite duration, acousticFramesExceedCap above 2000 frames;
// platform::CancellationError when cancelled.
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const StageModels& models,
                                    const platform::CancellationToken& token = platform::CancellationToken::none());
// The same with the store's models (KokoroAneModelStore::model).
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store,
                                    const platform::CancellationToken& token = platform::CancellationToken::none());

// Frame counts of raw durations: rounded half away from zero and clamped to [1, 2000] in
// floating point before the conversion; any non-finite value is nonFiniteModelOutput.
std::vector<std::int32_t> predictedDurations(std::span<const float> durations);

} // namespace KokoroAneSynthesizer
} // namespace norvox

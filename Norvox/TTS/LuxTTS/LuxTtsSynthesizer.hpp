#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesisResult.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace norvox {

// One LuxTTS pass: the text encoder embeds prompt and text tokens, the flow-matching decoder
// integrates a guided velocity field from seeded noise in four Euler steps conditioned on the
// prompt's log-mel frames, and a fixed-length vocoder (282 or 555 frames) turns the generated
// frames into 48 kHz speech in the prompt's voice. Every input is checked before a model runs.
// Thread safety: keeps no state between calls; several calls may run at once.
class LuxTtsSynthesizer {
public:
    LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store);

    // `promptAudio24k`: the prompt, 24 kHz mono (the first 5 s are used); `speed`: 1.0 normal,
    // larger faster; `seed`: the noise seed (0 stands for 0xDEADBEEFCAFEBABE).
    LuxTtsSynthesisResult synthesize(std::span<const std::int64_t> promptTokenIds,
                                     std::span<const std::int64_t> textTokenIds, std::span<const float> promptAudio24k,
                                     float speed, std::uint64_t seed) const;

    // The start sample: `count` standard normal values from the seed (cosine half of Box-Muller).
    static std::vector<float> noise(std::uint64_t seed, std::size_t count);

private:
    AppLogger logger_;
    std::shared_ptr<LuxTtsModelStore> store_;
};

} // namespace norvox

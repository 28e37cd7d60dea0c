#pragma once

#include <vector>

namespace norvox::PocketTtsVoiceCloner {

// The fixed linear map from the shared Mimi encoder's conditioning space into a language
// pack's: conditioning (1024) -> latent (32) -> conditioning (1024). A plain value; const use is
// thread-safe.
struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv; // 1024 x 32 row-major: conditioning row -> latent
    std::vector<float> targetProj;         // 1024 x 32 row-major: the pack's speaker projection weight
};

} // namespace norvox::PocketTtsVoiceCloner

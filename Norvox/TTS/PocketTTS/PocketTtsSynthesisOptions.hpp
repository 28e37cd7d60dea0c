#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <optional>

namespace norvox::PocketTtsSynthesizer {

// How one synthesis or session generates. A plain value.
struct SynthesisOptions {
    float temperature = PocketTtsConstants::temperature; // flow-decoder noise scale (its square root scales the noise)
    std::optional<std::uint64_t> seed{};                 // the noise seed; none: fresh secure random bits
    std::int64_t maxTokensPerChunk =
        PocketTtsConstants::maxTokensPerChunk;               // token limit of one chunk, before the voice's share
    PocketTtsLanguage language = PocketTtsLanguage::english; // normalisation, chunking and layer count
};

} // namespace norvox::PocketTtsSynthesizer

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The seven model stages of the legacy Kokoro chain, in the order the chain runs them.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array allKokoroAneStages{
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};

// The case name: "albert", "postAlbert", ...
std::string_view rawValue(KokoroAneStage stage);
// The stage whose raw value is exactly `text`.
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view text);
// The compiled bundle the stage loads from the repository folder ("KokoroAlbert.mlmodelc", ...).
std::string_view bundleName(KokoroAneStage stage);

} // namespace norvox

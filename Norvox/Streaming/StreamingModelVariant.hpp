#pragma once

#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/NemotronChunkSize.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingChunkSize.hpp"
#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace norvox {

// The catalog of streaming recognizers: eleven model variants in three engine families, each
// with its identifier, display name, model repository and chunk or context configuration, and a
// factory of its engine behind StreamingAsrManager. The catalog only builds engines; the caller
// loads, feeds and cleans them up. Pure functions, safe from any thread.
enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

inline constexpr std::array allStreamingModelVariants{
    StreamingModelVariant::parakeetEou160ms,         StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms,        StreamingModelVariant::nemotron2240ms,
    StreamingModelVariant::nemotron1120ms,           StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::parakeetUnified2080ms,    StreamingModelVariant::parakeetUnified1120ms,
    StreamingModelVariant::parakeetUnified320ms,     StreamingModelVariant::parakeetUnified640ms,
    StreamingModelVariant::parakeetUnifiedOffline15s};

// The engine family a variant belongs to.
enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };
inline constexpr std::array allEngineFamilies{EngineFamily::parakeetEou, EngineFamily::nemotron,
                                              EngineFamily::parakeetUnified};
// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(EngineFamily family);
std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view text);

// The stable identifier, e.g. "parakeet-eou-320ms".
std::string_view rawValue(StreamingModelVariant variant);
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text);
// e.g. "Parakeet EOU 120M (320ms)" (the engine it builds reads its window: 630ms).
std::string_view displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
EngineFamily engineFamily(StreamingModelVariant variant);
// Present for the three end-of-utterance variants only.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
// Present for the three Nemotron variants only.
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// Present for the four streaming unified variants only (not for the offline one).
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new engine of the variant with no models loaded; a null configuration means the platform's
// defaults. The end-of-utterance variants give a StreamingEouAsrManager (debounce 1280 ms, no
// debug features), the Nemotron ones a StreamingNemotronAsrManager of their chunk size, the four
// streaming unified ones a StreamingUnifiedAsrManager of their configuration and the offline one
// a UnifiedAsrManager of the 70 / 13 / 13 configuration, both with the 8-bit encoder.
std::unique_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant,
              std::shared_ptr<platform::coreml::MLModelConfiguration> configuration = nullptr);

} // namespace norvox

/*
 * Answers the catalog's queries from one static table with a row for each variant. The accessors
 * index the table by the enumerator's value, so row order must follow the enum, while the lookups
 * from text scan the cases and compare their identifiers. Three optional columns hold the
 * engine-specific settings, and createManager picks the engine by which of them is filled. A new
 * variant therefore needs its enumerator, its entry in allStreamingModelVariants and its row at
 * the same position.
 */
#include "Norvox/Streaming/StreamingModelVariant.hpp"

#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"
#include "Norvox/Streaming/UnifiedAsrManager.hpp"

namespace norvox {
namespace {

// At most one of `eou`, `nemotron` and `unified` is set, and it agrees with `family`. The offline
// row sets none of them, which is how createManager recognizes it.
struct VariantRow {
    std::string_view rawValue;
    std::string_view displayName;
    Repo repo;
    EngineFamily family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::optional<UnifiedConfig> unified;
};

// The remaining fields keep UnifiedConfig's defaults. The streaming unified names state 80 ms
// times the sum of both arguments: unified(7, 1) is 8 * 80 = 640 ms.
constexpr UnifiedConfig unified(int chunkFrames, int rightFrames) {
    UnifiedConfig config;
    config.chunkFrames = chunkFrames;
    config.rightFrames = rightFrames;
    return config;
}

using Family = EngineFamily;
using Size = StreamingChunkSize;
using Nemotron = NemotronChunkSize;

// In the order of the cases.
const std::array<VariantRow, allStreamingModelVariants.size()>& variantRows() {
    // The array takes its size from allStreamingModelVariants, so a surplus row does not compile,
    // but a forgotten one does and leaves a blank last row.
    static const std::array<VariantRow, allStreamingModelVariants.size()> table{{
        {"parakeet-eou-160ms",
         "Parakeet EOU 120M (160ms)",
         Repo::parakeetEou160,
         Family::parakeetEou,
         Size::ms160,
         {},
         {}},
        {"parakeet-eou-320ms",
         "Parakeet EOU 120M (320ms)",
         Repo::parakeetEou320,
         Family::parakeetEou,
         Size::ms320,
         {},
         {}},
        {"parakeet-eou-1280ms",
         "Parakeet EOU 120M (1280ms)",
         Repo::parakeetEou1280,
         Family::parakeetEou,
         Size::ms1280,
         {},
         {}},
        {"nemotron-2240ms",
         "Nemotron 0.6B (2240ms)",
         Repo::nemotronStreaming2240,
         Family::nemotron,
         {},
         Nemotron::ms2240,
         {}},
        {"nemotron-1120ms",
         "Nemotron 0.6B (1120ms)",
         Repo::nemotronStreaming1120,
         Family::nemotron,
         {},
         Nemotron::ms1120,
         {}},
        {"nemotron-560ms",
         "Nemotron 0.6B (560ms)",
         Repo::nemotronStreaming560,
         Family::nemotron,
         {},
         Nemotron::ms560,
         {}},
        {"parakeet-unified-2080ms",
         "Parakeet Unified 0.6B (2080ms)",
         Repo::parakeetUnified,
         Family::parakeetUnified,
         {},
         {},
         unified(13, 13)},
        {"parakeet-unified-1120ms",
         "Parakeet Unified 0.6B (1120ms)",
         Repo::parakeetUnified,
         Family::parakeetUnified,
         {},
         {},
         unified(7, 7)},
        {"parakeet-unified-320ms",
         "Parakeet Unified 0.6B (320ms)",
         Repo::parakeetUnified,
         Family::parakeetUnified,
         {},
         {},
         unified(2, 2)},
        {"parakeet-unified-640ms",
         "Parakeet Unified 0.6B (640ms)",
         Repo::parakeetUnified,
         Family::parakeetUnified,
         {},
         {},
         unified(7, 1)},
        {"parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)",
         Repo::parakeetUnified,
         Family::parakeetUnified,
         {},
         {},
         {}},
    }};
    return table;
}

// The index is not range checked, so `variant` must be a declared enumerator. For example
// nemotron2240ms has the value 3 and reads the fourth row.
const VariantRow& variantRow(StreamingModelVariant variant) { return variantRows()[static_cast<std::size_t>(variant)]; }

} // namespace

std::string_view rawValue(EngineFamily family) {
    switch (family) {
    case EngineFamily::parakeetEou: return "parakeet-eou";
    case EngineFamily::nemotron: return "nemotron";
    case EngineFamily::parakeetUnified: return "parakeet-unified";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view text) {
    for (const auto family : allEngineFamilies) {
        // The match is exact and case-sensitive; empty text matches no family.
        if (rawValue(family) == text) return family;
    }
    return std::nullopt;
}

std::string_view rawValue(StreamingModelVariant variant) { return variantRow(variant).rawValue; }

std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text) {
    for (const auto variant : allStreamingModelVariants) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return variantRow(variant).displayName; }
// Not unique to a variant: the five unified rows share one repository, so a variant cannot be
// recovered from it.
Repo repo(StreamingModelVariant variant) { return variantRow(variant).repo; }
EngineFamily engineFamily(StreamingModelVariant variant) { return variantRow(variant).family; }
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return variantRow(variant).eou; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) {
    return variantRow(variant).nemotron;
}
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) { return variantRow(variant).unified; }

std::unique_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant, std::shared_ptr<platform::coreml::MLModelConfiguration> configuration) {
    // Filled in here because the Nemotron constructor would replace a null configuration with its
    // own CPU and Neural Engine one instead of the platform's defaults.
    if (!configuration) configuration = std::make_shared<platform::coreml::MLModelConfiguration>();
    // The order of these tests does not matter, as no row fills two of the columns. The
    // configuration is moved only inside the branch that returns, so the later branches still own
    // it.
    if (const auto size = eouChunkSize(variant)) {
        return std::make_unique<StreamingEouAsrManager>(std::move(configuration), *size, 1280, false);
    }
    if (const auto size = nemotronChunkSize(variant)) {
        return std::make_unique<StreamingNemotronAsrManager>(std::move(configuration), *size);
    }
    if (const auto config = unifiedConfig(variant)) {
        return std::make_unique<StreamingUnifiedAsrManager>(std::move(configuration), *config,
                                                            UnifiedEncoderPrecision::int8);
    }
    // The offline variant: the 2080 ms variant's configuration, whose context the offline engine
    // does not read.
    return std::make_unique<UnifiedAsrManager>(std::move(configuration), UnifiedConfig{},
                                               UnifiedEncoderPrecision::int8);
}

} // namespace norvox

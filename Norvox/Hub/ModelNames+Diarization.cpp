#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include "Norvox/Diarization/SortformerConfig.hpp"

namespace norvox::ModelNames {

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet names{std::string(segmentationFile), std::string(embeddingFile)};
    return names;
}
} // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet names{std::string(segmentationFile), std::string(fbankFile), std::string(embeddingFile),
                               std::string(pldaRhoFile), std::string(pldaParameters)};
    return names;
}
} // namespace OfflineDiarizer

namespace Nemotron3 {
const NameSet& requiredAssets() {
    static const NameSet names{std::string(silenceEmbeddingFile), std::string(preEncodeProjectionFile)};
    return names;
}
} // namespace Nemotron3

namespace Sortformer {
namespace {

struct VariantRow {
    std::string_view name;
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

const VariantRow& row(Variant variant) {
    static constexpr VariantRow rows[] = {
        {"Sortformer_v2", 6, 7, 40, 31},
        {"Sortformer_v2.1", 6, 7, 40, 31},
        {"SortformerNvidiaLow_v2", 6, 7, 188, 144},
        {"SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
        {"SortformerNvidiaHigh_v2", 340, 40, 40, 340},
        {"SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
        {"SortformerEfficient_v2.1", 25, 7, 40, 31},
    };
    return rows[static_cast<std::size_t>(variant)];
}

} // namespace

std::string_view rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allModelPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

std::string_view name(Variant variant) { return row(variant).name; }

std::string fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

SortformerConfig defaultConfiguration(Variant variant) {
    const auto& values = row(variant);
    SortformerConfig config;
    config.modelVariant = variant;
    config.precision = ModelPrecision::fp16;
    config.numSpeakers = 4;
    config.preEncoderDims = 512;
    config.subsamplingFactor = 8;
    config.chunkLen = values.chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = values.chunkRightContext;
    config.fifoLen = values.fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = values.spkcacheUpdatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    config.debugMode = false;
    config.sampleRate = 16000;
    config.melWindow = 400;
    config.melStride = 160;
    config.melFeatures = 128;
    config.maxIndex = 99999;
    config.silenceThreshold = 0.2f;
    config.predScoreThreshold = 0.25f;
    config.scoresBoostLatest = 0.05f;
    config.strongBoostRate = 0.75f;
    config.weakBoostRate = 1.5f;
    config.minPosScoresRate = 0.5f;
    return config;
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
    const auto& values = row(variant);
    // Wrapping arithmetic: an overflowing configuration simply does not match.
    auto frames = static_cast<std::int64_t>((static_cast<std::uint64_t>(config.chunkLen) +
                                             static_cast<std::uint64_t>(config.chunkLeftContext) +
                                             static_cast<std::uint64_t>(config.chunkRightContext)) *
                                            static_cast<std::uint64_t>(config.subsamplingFactor));
    return frames == (values.chunkLen + 1 + values.chunkRightContext) * 8 && config.fifoLen == values.fifoLen &&
           config.spkcacheLen == 188;
}

NameSet requiredModels() {
    NameSet names;
    for (auto variant : allVariants)
        names.insert(fileName(variant, ModelPrecision::fp16));
    return names;
}

} // namespace Sortformer

namespace LSEEND {
namespace {
std::string_view tag(Variant variant) {
    switch (variant) {
    case Variant::ami: return "ami";
    case Variant::callhome: return "ch";
    case Variant::dihard2: return "dih2";
    case Variant::dihard3: return "dih3";
    }
    return {};
}
} // namespace

std::string description(Variant variant) { return "ls_eend_" + std::string(tag(variant)); }

Repo repo(Variant variant) {
    switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

std::optional<StepSize> stepSizeFromRawValue(int value) {
    if (value < 1 || value > 5) return std::nullopt;
    return static_cast<StepSize>(value);
}

std::string description(StepSize step) { return std::to_string(rawValue(step) * 100) + "ms"; }

std::string name(Variant variant, StepSize step) { return description(variant) + "_" + description(step); }

std::string fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

NameSet requiredModels() {
    NameSet names;
    for (auto variant : allVariants) {
        for (auto step : allStepSizes)
            names.insert(fileName(variant, step));
    }
    return names;
}

} // namespace LSEEND

} // namespace norvox::ModelNames

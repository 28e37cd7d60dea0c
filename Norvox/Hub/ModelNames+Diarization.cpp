/*
 * Builds the file name sets and relative paths of the diarization models from the constants in the
 * header. Fixed families return a reference to a function-local static, built once on the first
 * call, which C++ makes safe across threads. Sortformer and LSEEND compute their paths from a
 * variant plus a precision or step, each function building on the smaller ones, so a change to a
 * tag or folder reaches every path and set derived from it.
 */
#include "Norvox/Hub/ModelNames+Diarization.hpp"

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

std::string_view rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

// Searches allModelPrecisions for the value whose rawValue equals the text, so the two directions
// can't drift apart. The match is exact: "fp16" is found, "FP16" gives nullopt.
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allModelPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

// The enum value is the index, so this table must keep the order of Variant: fastV2_1 is 1 and
// gives "Sortformer_v2.1". A new enumerator needs its name at the same position, or the later
// variants get the wrong files.
std::string_view name(Variant variant) {
    static constexpr std::string_view names[] = {
        "Sortformer_v2",           "Sortformer_v2.1",           "SortformerNvidiaLow_v2",   "SortformerNvidiaLow_v2.1",
        "SortformerNvidiaHigh_v2", "SortformerNvidiaHigh_v2.1", "SortformerEfficient_v2.1",
    };
    return names[static_cast<std::size_t>(variant)];
}

// For example, balancedV2 with palettized gives "v3/palettized/SortformerNvidiaLow_v2.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// The offline model isn't a Variant, so requiredModels below doesn't include it; a caller that
// wants it must name it.
std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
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
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about an enumerator without a case.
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
    // The range is tested before the cast, so 0 or 6 gives nullopt and never a StepSize without an
    // enumerator.
    if (value < 1 || value > 5) return std::nullopt;
    return static_cast<StepSize>(value);
}

std::string description(StepSize step) { return std::to_string(rawValue(step) * 100) + "ms"; }

std::string name(Variant variant, StepSize step) { return description(variant) + "_" + description(step); }

// With dihard3 and step100ms the parts join to "100ms/ls_eend_dih3_100ms.mlmodelc"; the step
// appears both as folder and in the name.
std::string fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Each name carries both the variant's tag and the step, so no two combinations collapse into one
// set entry.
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

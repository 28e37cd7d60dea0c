/*
 * Gives each diarization family its own namespace of file names, so that names such as
 * requiredModels and Variant can repeat without clashing. The constants are views of string
 * literals: they stay valid for the whole run, but have to be copied into std::string to enter a
 * NameSet. Diarizer, OfflineDiarizer and Nemotron3 have fixed names, while Sortformer and LSEEND
 * derive paths from enums whose values and order the functions rely on.
 */
#pragma once

#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File names of the speaker-diarization families (see ModelNames.hpp).
namespace norvox::ModelNames {

namespace Diarizer {
// The plain constant is the bare model name and the File constant adds ".mlmodelc"; both are
// written out, so a renaming must change the two together.
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
} // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Each Path constant here has the same text as its File constant; requiredModels is built from the
// File ones, so they must stay equal.
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
// A plain JSON file rather than a compiled bundle, yet part of requiredModels, so a folder without
// it counts as incomplete.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
} // namespace OfflineDiarizer

namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
// Neither weightsVersion nor weightsVersionFile belongs to requiredAssets, which holds just the
// two .bin files.
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
inline constexpr std::string_view weightsVersionFile = ".norvox-nemotron3-weights";
const NameSet& requiredAssets();
} // namespace Nemotron3

namespace Sortformer {

enum class ModelPrecision { fp16, palettized };
// modelPrecisionFromRawValue searches this array, so a precision left out of it could never be
// parsed from text.
inline constexpr std::array allModelPrecisions{ModelPrecision::fp16, ModelPrecision::palettized};
std::string_view rawValue(ModelPrecision precision);
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text);
// "v3/fp16" or "v3/palettized".
std::string_view subdirectory(ModelPrecision precision);

// The position of an enumerator is its index into the name table in name(), so insert or reorder
// only together with that table.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
// requiredModels walks this array; a variant missing here would silently drop out of the required
// set.
inline constexpr std::array allVariants{Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
                                        Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1,
                                        Variant::efficientV2_1};
std::string_view name(Variant variant);
// The precision's folder + "/" + name + ".mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Returns the same path as fileName.
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
std::string offlineBundle(ModelPrecision precision);

// The same text as subdirectory(ModelPrecision::fp16), written out so that it can be a
// compile-time constant.
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// Must equal fileName(defaultVariant): "v3/fp16", then "Sortformer_v2.1", then ".mlmodelc".
// Nothing ties the literal to defaultVariant, so change both together.
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
// The fp16 files of the seven variants.
NameSet requiredModels();

} // namespace Sortformer

namespace LSEEND {

enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array allVariants{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
// "ls_eend_" + the dataset tag ("ami", "ch", "dih2", "dih3").
std::string description(Variant variant);
inline std::string name(Variant variant) { return description(variant); }
// Each variant lives in a repository of its own; a value outside the enum falls back to that of
// dihard3.
Repo repo(Variant variant);

// The step in units of 100 ms.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array allStepSizes{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                         StepSize::step400ms, StepSize::step500ms};
// Gives the count of 100 ms units, not milliseconds: step300ms yields 3, which description turns
// into "300ms".
inline constexpr int rawValue(StepSize step) { return static_cast<int>(step); }
// The inverse of rawValue: accepts 1 to 5 and gives nullopt for anything else.
std::optional<StepSize> stepSizeFromRawValue(int value);
// "100ms" ... "500ms".
std::string description(StepSize step);

// description(variant) + "_" + description(step).
std::string name(Variant variant, StepSize step);
// description(step) + "/" + name(variant, step) + ".mlmodelc".
std::string fileName(Variant variant, StepSize step);
// A list with a single path, unlike Sortformer's bundle, which returns a plain string.
std::vector<std::string> bundle(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// The bundle of defaultVariant at defaultStep, computed from the two constants, so it follows when
// either changes.
std::vector<std::string> defaultBundle();
// All 20 step files of the four variants.
NameSet requiredModels();

} // namespace LSEEND

} // namespace norvox::ModelNames

#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// Where the speech-synthesis models should run, as a caller or a command line says it: one
// setting for every model, or (default, aneTailGpu) a choice the engine makes per model.
enum class TtsComputeUnitPreset { defaultPreset, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array allTtsComputeUnitPresets{TtsComputeUnitPreset::defaultPreset, TtsComputeUnitPreset::allAne,
                                                     TtsComputeUnitPreset::cpuAndGpu, TtsComputeUnitPreset::cpuOnly,
                                                     TtsComputeUnitPreset::aneTailGpu};

// The identifier form: "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
// The command-line form: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset);
// The compute units of every model; none for the presets that choose per model.
std::optional<platform::coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

// The preset whose raw value is exactly `text`.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view text);
// The preset a command line names: the lower-cased text equals its command-line value or one
// of its aliases ("ane", "neural-engine", "cpuandgpu", "gpu", "cpu", "cpuonly", "anetailgpu",
// "m5"); nothing is trimmed.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);

} // namespace norvox

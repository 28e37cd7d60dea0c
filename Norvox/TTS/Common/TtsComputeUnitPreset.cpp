/*
 * Translates compute-unit presets to and from their text forms and to the compute units they stand
 * for. One static table holds the facts: the accessors index it by enumerator, while the two
 * parsers scan its rows and return none when nothing matches.
 */
#include "Norvox/TTS/Common/TtsComputeUnitPreset.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <vector>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

struct PresetFacts {
    TtsComputeUnitPreset preset;
    std::string_view rawValue;
    std::string_view cliValue;
    std::vector<std::string_view> aliases; // further command-line values
    std::optional<MLComputeUnits> uniformUnits;
};

// In declaration order, which is also the order command-line values are tried in.
const std::array<PresetFacts, 5>& presetTable() {
    static const std::array<PresetFacts, 5> table{{
        {TtsComputeUnitPreset::defaultPreset, "default", "default", {}, std::nullopt},
        {TtsComputeUnitPreset::allAne,
         "allAne",
         "all-ane",
         {"ane", "neural-engine"},
         MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpuandgpu", "gpu"}, MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", {"cpu", "cpuonly"}, MLComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", {"anetailgpu", "m5"}, std::nullopt},
    }};
    return table;
}

// The enumerator's number is the row index, so allAne (1) must stay the second row; reordering the
// table or the enum alone would return another preset's facts.
const PresetFacts& presetFacts(TtsComputeUnitPreset preset) { return presetTable()[static_cast<std::size_t>(preset)]; }

} // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return presetFacts(preset).rawValue; }
std::string_view cliValue(TtsComputeUnitPreset preset) { return presetFacts(preset).cliValue; }
std::optional<MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) { return presetFacts(preset).uniformUnits; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view text) {
    for (const auto& row : presetTable()) {
        if (row.rawValue == text) return row.preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
    // Only the input is lowered, so the table's values must be lower case to match. "GPU" becomes
    // "gpu", differs from "cpu-and-gpu" and is then found among that row's aliases.
    const auto lowered = platform::unicode::lowercased(text);
    for (const auto& row : presetTable()) {
        if (row.cliValue == lowered || std::ranges::find(row.aliases, lowered) != row.aliases.end()) return row.preset;
    }
    return std::nullopt;
}

} // namespace norvox

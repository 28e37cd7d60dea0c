#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The generations of the TDT model bundle, each with its own hub repository, file names and
// network sizes. Properties are pure functions over one table; safe from any thread.
enum class AsrModelVersion { v2, v3, redux, ultra, fennic2, tdtCtc110m, tdtJa };

inline constexpr std::array<AsrModelVersion, 7> allAsrModelVersions{
    AsrModelVersion::v2,      AsrModelVersion::v3,         AsrModelVersion::redux, AsrModelVersion::ultra,
    AsrModelVersion::fennic2, AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa};

// The case name ("v2", "tdtCtc110m").
std::string_view caseName(AsrModelVersion version);
// The hub repository of the version.
Repo repository(AsrModelVersion version);
// The token id of the blank symbol; ids below it are the real vocabulary.
int blankId(AsrModelVersion version);
// Stacked recurrent layers of the prediction network: 1 for tdtCtc110m, else 2.
int decoderLayers(AsrModelVersion version);
// Width of one encoder frame: 512 for tdtCtc110m, else 1024.
int encoderHiddenSize(AsrModelVersion version);
// v3, redux, ultra and fennic2: the versions whose joint file is "JointDecisionv3.mlmodelc".
bool isV3Family(AsrModelVersion version);
// tdtCtc110m: its front end yields encoder frames; the bundle has no encoder file.
bool hasFusedEncoder(AsrModelVersion version);
// The display name of a version whose compressed encoder needs macOS 15 operations, else none.
std::optional<std::string_view> macOS15DisplayName(AsrModelVersion version);

} // namespace norvox

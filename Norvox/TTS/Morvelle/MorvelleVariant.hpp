#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The build of the two Morvelle models to download and load. Both builds hold the same three
// files; only their repository folder differs.
enum class MorvelleVariant { int8, fp32 };

inline constexpr std::array<MorvelleVariant, 2> allMorvelleVariants{MorvelleVariant::int8, MorvelleVariant::fp32};

// "int8" or "fp32".
std::string_view rawValue(MorvelleVariant variant);
// Exactly "int8" or "fp32" (case-sensitive); nothing for any other text.
std::optional<MorvelleVariant> morvelleVariantFromRawValue(std::string_view raw);
// The repository entry of the variant's files.
Repo repo(MorvelleVariant variant);
// The repository sub-folder: the raw value.
std::string_view subdirectory(MorvelleVariant variant);

} // namespace norvox

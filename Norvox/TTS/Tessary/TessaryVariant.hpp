#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The two sizes of the Tessary engine; they differ only in repository folder and channel count.
enum class TessaryVariant { micro, nano };

inline constexpr std::array allTessaryVariants{TessaryVariant::micro, TessaryVariant::nano};

// "micro", "nano"; also the variant's subdirectory of the hub repository.
std::string_view rawValue(TessaryVariant variant);
// Exactly "micro" or "nano" (case-sensitive).
std::optional<TessaryVariant> tessaryVariantFromRawValue(std::string_view text);
Repo repo(TessaryVariant variant);

} // namespace norvox

#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string>

namespace norvox {

// The chunk lengths of the English streaming Nemotron models, in milliseconds, each with its
// model repository. Pure functions, safe from any thread.
enum class NemotronChunkSize { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr std::array allNemotronChunkSizes{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                  NemotronChunkSize::ms560};

constexpr int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }
// Exactly 2240, 1120 or 560; none for any other number.
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds);
Repo repo(NemotronChunkSize size);
// The variant's folder in the repository: "nemotron_coreml_" + milliseconds + "ms".
std::string subdirectory(NemotronChunkSize size);

} // namespace norvox

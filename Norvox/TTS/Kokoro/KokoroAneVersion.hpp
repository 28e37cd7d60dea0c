#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The two Kokoro synthesis chains: the seven legacy stage models, or the shape-bucketed v3
// pipeline with its pinned assets. A model store is built for one and keeps it.
enum class KokoroAneVersion { legacy, v3 };

inline constexpr std::array allKokoroAneVersions{KokoroAneVersion::legacy, KokoroAneVersion::v3};

// "legacy", "v3".
std::string_view rawValue(KokoroAneVersion version);
// The version whose raw value is exactly `text`.
std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view text);

} // namespace norvox

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The ten shipped Supertonic-3 voice styles.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

inline constexpr std::array allSupertonic3Voices{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;

// "F1" ... "M5".
std::string_view rawValue(Supertonic3Voice voice);
// "voice_styles/" + raw value + ".json", relative to the repository folder.
std::string fileName(Supertonic3Voice voice);
// Exactly a raw value.
std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view text);
// A raw value after upper-casing: "m1" gives m1.
std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name);

} // namespace norvox

#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace norvox {

// The language variants of the Kokoro engine, each with its voices and model repository.
enum class KokoroAneVariant { english, mandarin, japanese, spanish, french };

inline constexpr std::array allKokoroAneVariants{KokoroAneVariant::english, KokoroAneVariant::mandarin,
                                                 KokoroAneVariant::japanese, KokoroAneVariant::spanish,
                                                 KokoroAneVariant::french};

// The case name: "english", "mandarin", "japanese", "spanish", "french".
std::string_view rawValue(KokoroAneVariant variant);
// The variant whose raw value is exactly `text` (case-sensitive).
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view text);

// The voice used when the caller names none; always one of knownVoices.
std::string_view defaultVoice(KokoroAneVariant variant);
// The voices the variant ships, in the repository's order (KokoroAneConstants' lists).
std::span<const std::string_view> knownVoices(KokoroAneVariant variant);
// Whether the voice packs lie under "voices/" of the repository folder (else at its top level).
bool useVoicesSubdir(KokoroAneVariant variant);
// The repository holding the variant's models.
Repo repo(KokoroAneVariant variant);

} // namespace norvox

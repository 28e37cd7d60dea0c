#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The two Parakeet CTC model pairs that vocabulary boosting can run beside the recognizer.
// Properties are pure functions over one table; safe from any thread.
enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};

// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// The variant whose raw value is exactly `text`.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
// Repo::parakeetCtc110m, Repo::parakeetCtc06b.
Repo repo(CtcModelVariant variant);

} // namespace norvox

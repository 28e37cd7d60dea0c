/*
 * Maps each Morvelle build to its text, repository entry and sub-folder. Parsing compares the
 * input with rawValue of each listed variant, so both directions share one spelling.
 */
#include "Norvox/TTS/Morvelle/MorvelleVariant.hpp"

namespace norvox {

std::string_view rawValue(MorvelleVariant variant) { return variant == MorvelleVariant::int8 ? "int8" : "fp32"; }

std::optional<MorvelleVariant> morvelleVariantFromRawValue(std::string_view raw) {
    for (const auto variant : allMorvelleVariants) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

Repo repo(MorvelleVariant variant) {
    return variant == MorvelleVariant::int8 ? Repo::morvelleInt8 : Repo::morvelleFp32;
}

std::string_view subdirectory(MorvelleVariant variant) { return rawValue(variant); }

} // namespace norvox

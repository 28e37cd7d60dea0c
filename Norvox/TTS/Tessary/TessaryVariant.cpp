/*
 * Maps each variant to its text code and hub repository, and parses text by comparing it with
 * rawValue, so the codes are spelled in one place.
 */
#include "Norvox/TTS/Tessary/TessaryVariant.hpp"

namespace norvox {

std::string_view rawValue(TessaryVariant variant) { return variant == TessaryVariant::micro ? "micro" : "nano"; }

std::optional<TessaryVariant> tessaryVariantFromRawValue(std::string_view text) {
    for (const auto variant : allTessaryVariants)
        if (rawValue(variant) == text) return variant;
    return std::nullopt;
}

Repo repo(TessaryVariant variant) { return variant == TessaryVariant::micro ? Repo::tessaryMicro : Repo::tessaryNano; }

} // namespace norvox

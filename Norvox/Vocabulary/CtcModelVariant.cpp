/*
 * One fixed table ties each variant to its raw text, display name and repository, and the lookups
 * here scan that table. Properties are read from the row a variant finds; parsing goes the other
 * way, from text to variant.
 */
#include "Norvox/Vocabulary/CtcModelVariant.hpp"

#include <algorithm>

namespace norvox {
namespace {

struct Row {
    CtcModelVariant variant;
    std::string_view rawValue;
    std::string_view displayName;
    Repo repo;
};

constexpr std::array<Row, 2> rows{{
    {CtcModelVariant::ctc110m, "ctc110m", "Parakeet CTC 110M (hybrid)", Repo::parakeetCtc110m},
    {CtcModelVariant::ctc06b, "ctc06b", "Parakeet CTC 0.6B (pure)", Repo::parakeetCtc06b},
}};

// The search result is dereferenced unchecked, so a new enumerator needs its row in the table
// first.
const Row& row(CtcModelVariant variant) {
    return *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.variant == variant; });
}

} // namespace

std::string_view rawValue(CtcModelVariant variant) { return row(variant).rawValue; }
std::string_view displayName(CtcModelVariant variant) { return row(variant).displayName; }
Repo repo(CtcModelVariant variant) { return row(variant).repo; }

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text) {
    for (const auto& r : rows) {
        if (r.rawValue == text) return r.variant;
    }
    return std::nullopt;
}

} // namespace norvox

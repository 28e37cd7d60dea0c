#include "Norvox/Vocabulary/LegacyApplicationOutcome.hpp"

#include "Norvox/Vocabulary/RawValueTable.hpp"

namespace norvox {
namespace {

constexpr RawValueTable<LegacyApplicationOutcome, 4> table{{{
    {LegacyApplicationOutcome::applied, "applied"},
    {LegacyApplicationOutcome::rejectedByComparison, "rejectedByComparison"},
    {LegacyApplicationOutcome::unavailableEvidence, "unavailableEvidence"},
    {LegacyApplicationOutcome::supersededByOverlap, "supersededByOverlap"},
}}};

} // namespace

std::string_view rawValue(LegacyApplicationOutcome outcome) { return table.rawValue(outcome); }
std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view text) {
    return table.fromRawValue(text);
}

} // namespace norvox

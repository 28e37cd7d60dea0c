/*
 * Converts outcomes to their raw text and back through one shared table, so both directions agree.
 */
#include "Norvox/Vocabulary/LegacyApplicationOutcome.hpp"

#include "Norvox/Vocabulary/RawValueTable.hpp"

namespace norvox {
namespace {

// The 4 must equal the number of rows: a spare row would be value-initialised and make empty text
// read as `applied`.
constexpr RawValueTable<LegacyApplicationOutcome, 4> outcomeTable{{{
    {LegacyApplicationOutcome::applied, "applied"},
    {LegacyApplicationOutcome::rejectedByComparison, "rejectedByComparison"},
    {LegacyApplicationOutcome::unavailableEvidence, "unavailableEvidence"},
    {LegacyApplicationOutcome::supersededByOverlap, "supersededByOverlap"},
}}};

} // namespace

std::string_view rawValue(LegacyApplicationOutcome outcome) { return outcomeTable.rawValue(outcome); }
// The match is exact, case included; other text gives none.
std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view text) {
    return outcomeTable.fromRawValue(text);
}

} // namespace norvox

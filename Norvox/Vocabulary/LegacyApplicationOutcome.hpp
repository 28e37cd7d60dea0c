#pragma once

#include <optional>
#include <string_view>

namespace norvox {

// What became of an evaluated candidate. Raw values are the case names.
enum class LegacyApplicationOutcome {
    applied,              // the comparison favoured the term and the replacement was applied
    rejectedByComparison, // the comparison was made and kept the original
    unavailableEvidence,  // no comparison was made (no tokenizer, or the phrase has no tokens)
    supersededByOverlap,  // the comparison favoured the term but another replacement took a word
};

std::string_view rawValue(LegacyApplicationOutcome outcome);
std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view text);

} // namespace norvox

/*
 * Converts candidate origins to and from their text names through one table, so that both
 * directions agree.
 */
#include "Norvox/Vocabulary/CandidateOrigin.hpp"

#include "Norvox/Vocabulary/RawValueTable.hpp"

namespace norvox {
namespace {

// Each enumerator has one row; a new origin needs its own row and a larger count than 4.
constexpr RawValueTable<CandidateOrigin, 4> originTable{{{
    {CandidateOrigin::wordCentric, "wordCentric"},
    {CandidateOrigin::termCentricSingleWord, "termCentricSingleWord"},
    {CandidateOrigin::termCentricMultiWord, "termCentricMultiWord"},
    {CandidateOrigin::spotterRescue, "spotterRescue"},
}}};

} // namespace

std::string_view rawValue(CandidateOrigin origin) { return originTable.rawValue(origin); }
std::optional<CandidateOrigin> candidateOriginFromRawValue(std::string_view text) {
    return originTable.fromRawValue(text);
}

} // namespace norvox

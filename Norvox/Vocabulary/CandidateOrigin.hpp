#pragma once

#include <optional>
#include <string_view>

namespace norvox {

// Which rescoring pass proposed a candidate. Raw values are the case names.
enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };

std::string_view rawValue(CandidateOrigin origin);
std::optional<CandidateOrigin> candidateOriginFromRawValue(std::string_view text);

} // namespace norvox

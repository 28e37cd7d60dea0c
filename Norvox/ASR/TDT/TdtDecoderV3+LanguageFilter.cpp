/*
 * Swaps a decoded label that does not suit the wanted language for a candidate from the model's
 * top-K lists. tokenLanguageFilter judges the label by its script and leaves the choice to
 * TokenLanguageFilter, while applyEnglishBlocklist goes by a fixed id set and ranks the candidates
 * itself. Both rewrite label and score in place, and both leave them untouched for a blank or when
 * no candidate fits.
 */
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/ClampedProbability.hpp"
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"
#include "Norvox/Foundation/TokenLanguageFilter.hpp"

#include <cmath>

namespace norvox {
namespace {

std::string withoutWordBoundaries(const std::string& piece) {
    std::string text;
    std::string_view rest = piece;
    const auto marker = ASRConstants::sentencePieceWordBoundary;
    // Each marker is dropped wherever it stands, so the script check sees only the text. A piece
    // made of nothing but markers gives an empty string.
    for (auto at = rest.find(marker); at != std::string_view::npos; at = rest.find(marker)) {
        text += rest.substr(0, at);
        rest.remove_prefix(at + marker.size());
    }
    text += rest;
    return text;
}

} // namespace

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                             5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                             4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                             547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const TokenVocabulary* vocabulary,
                                       int blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const auto preferred = script(*language);
    // A label already in the preferred script is kept, whatever the other candidates score.
    if (TokenLanguageFilter::matches(withoutWordBoundaries(piece->second), preferred)) return;
    if (const auto choice = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, preferred)) {
        label = choice->tokenId;
        score = clampedProbability(choice->probability);
    }
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                         int blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.contains(label)) return;
    // The lists are paired by index, so only positions present in both can be candidates.
    const auto m = std::min(topKIds.size(), topKLogits.size());
    if (m == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m; ++i) {
        const int id = topKIds[i];
        if (id == blankId || blocklist.contains(id)) continue;
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) continue;
        const auto text = withoutWordBoundaries(piece->second);
        // An empty text is a bare word boundary, which belongs to no script and so stays eligible.
        if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
        // The strict comparison keeps the earlier candidate on a tie.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // Subtracting the maximum keeps each exponent at or below 0, so large logits cannot overflow
    // exp.
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float logit : topKLogits)
        maximum = std::max(maximum, logit);
    double sum = 0;
    for (const float logit : topKLogits)
        sum += std::exp(static_cast<double>(logit) - maximum);
    // The score is a softmax share over all the top-K logits, rejected ones included. With logits
    // 2, 1, 0 and the first blocked, the weights are 1, 0.368 and 0.135, so the second wins with
    // 0.368 / 1.503, about 0.245.
    label = topKIds[*best];
    score = sum > 0 ? static_cast<float>(std::exp(static_cast<double>(topKLogits[*best]) - maximum) / sum) : 0.0f;
}

} // namespace norvox

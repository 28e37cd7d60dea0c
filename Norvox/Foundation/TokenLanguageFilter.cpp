/*
 * Picks, from a decoder's candidate list, the highest logit whose text stays inside one script,
 * and gives its probability. filterTopK() looks up a candidate's piece, strips the word marks, and
 * has matches() test the rest code point by code point against fixed ranges. The softmax
 * afterwards runs over the whole list, rejected candidates included.
 */
#include "Norvox/Foundation/TokenLanguageFilter.hpp"

#include "Norvox/Foundation/WordBoundaryMark.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// Combining marks U+0300 to U+036F pass for Latin and Greek but not for Cyrillic.
bool allowed(char32_t c, Script script) {
    const bool ascii = c >= 0x20 && c <= 0x7F;
    switch (script) {
    case Script::latin:
        return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic: return (ascii && !isAsciiLetter(c)) || (c >= 0x400 && c <= 0x4FF);
    case Script::greek:
        return (ascii && !isAsciiLetter(c)) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

std::string withoutMarks(const std::string& piece) {
    std::string text;
    text.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.compare(at, wordBoundaryMark.size(), wordBoundaryMark) == 0) {
            at += wordBoundaryMark.size();
        } else {
            text += piece[at++];
        }
    }
    return text;
}

// Needs a count of at least 1. Subtracting the largest logit keeps the exponents at or below 0, so
// exp cannot overflow: for logits 100 and 99 the terms are 1 and 0.37, and choosing the second
// gives 0.27.
float softmaxProbability(const std::vector<float>& logits, std::size_t count, float chosen) {
    float largest = logits[0];
    for (std::size_t k = 1; k < count; ++k) {
        if (logits[k] > largest) largest = logits[k];
    }
    // Covers a list that starts with NaN or whose largest logit is infinite, where the differences
    // below would turn into NaN.
    if (!std::isfinite(largest)) return 0.0f;
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k)
        sum += std::exp(logits[k] - largest);
    if (!(sum > 0.0f)) return 0.0f; // also a sum that is not a number
    return std::min(1.0f, std::exp(chosen - largest) / sum);
}

} // namespace

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    for (std::size_t offset = 0; offset < text.size();) {
        if (!allowed(platform::unicode::nextCodePoint(text, offset), script)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Choice>
TokenLanguageFilter::filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const std::size_t count = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < count; ++k) {
        auto piece = vocabulary.find(topKIds[k]);
        if (piece == vocabulary.end()) continue;
        const auto text = withoutMarks(piece->second);
        if (!text.empty() && !matches(text, preferredScript)) continue;
        // Strictly greater, so the earliest of equal logits stays.
        if (!best || topKLogits[k] > topKLogits[*best]) best = k;
    }
    if (!best) return std::nullopt;
    return Choice{topKIds[*best], softmaxProbability(topKLogits, count, topKLogits[*best])};
}

} // namespace norvox

#pragma once

#include "Norvox/ASR/TDT/SequenceMatch.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// Finds where two sequences agree under a caller's predicate matcher(left element, right
// element): a suffix of one that starts the other, a short shared run near a boundary, or a
// full alignment. Stateless; the predicate must have no side effects.
struct SequenceMatcher {
    // The longest suffix of `previous` (2 ... maxOverlap elements) that matches a prefix of `current`.
    template <class L, class R, class Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const L> previous, std::span<const R> current,
                                                              std::int64_t maxOverlap, Matcher matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
        for (auto length = std::min({p, c, maxOverlap}); length >= 2; --length) {
            if (runMatches(previous, p - length, current, 0, length, matcher))
                return SequenceMatch{p - length, 0, length};
        }
        return std::nullopt;
    }

    // The longest run (at least 2) shared by the last `maxSearchLength` elements of `previous`
    // and a start among the first `boundarySearchFrames` positions of `current`; among runs of
    // one length the earliest start in `previous`, then in `current`, wins.
    template <class L, class R, class Matcher>
    static std::optional<SequenceMatch>
    findBoundedSubstringMatch(std::span<const L> previous, std::span<const R> current, std::int64_t maxSearchLength,
                              std::int64_t boundarySearchFrames, Matcher matcher) {
        const auto p = static_cast<std::int64_t>(previous.size());
        const auto c = static_cast<std::int64_t>(current.size());
        if (p < 2 || c < 2) return std::nullopt;
        const auto searchStart = std::max<std::int64_t>(0, p - maxSearchLength);
        for (auto length = std::min(c, maxSearchLength); length >= 2; --length) {
            if (searchStart > p - length) continue;
            for (auto i = searchStart; i <= p - length; ++i) {
                for (std::int64_t j = 0; j < std::min(c - length + 1, boundarySearchFrames); ++j) {
                    if (runMatches(previous, i, current, j, length, matcher)) return SequenceMatch{i, j, length};
                }
            }
        }
        return std::nullopt;
    }

    // A longest common subsequence under the predicate, as single-element matches in ascending
    // order; where the table leaves a choice the walk back steps back in `right` first.
    template <class L, class R, class Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const L> left, std::span<const R> right,
                                                                   Matcher matcher) {
        const auto n = left.size();
        const auto m = right.size();
        std::vector<SequenceMatch> matches;
        if (n == 0 || m == 0) return matches;
        std::vector<std::int64_t> table((n + 1) * (m + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (m + 1) + j]; };
        for (std::size_t i = 1; i <= n; ++i) {
            for (std::size_t j = 1; j <= m; ++j) {
                at(i, j) =
                    matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
            }
        }
        std::size_t i = n;
        std::size_t j = m;
        while (i > 0 && j > 0) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
                if (i == 1 || j == 1) break;
                --i;
                --j;
            } else if (at(i - 1, j) > at(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }

private:
    template <class L, class R, class Matcher>
    static bool runMatches(std::span<const L> left, std::int64_t leftStart, std::span<const R> right,
                           std::int64_t rightStart, std::int64_t length, Matcher& matcher) {
        for (std::int64_t k = 0; k < length; ++k) {
            if (!matcher(left[static_cast<std::size_t>(leftStart + k)],
                         right[static_cast<std::size_t>(rightStart + k)]))
                return false;
        }
        return true;
    }
};

} // namespace norvox

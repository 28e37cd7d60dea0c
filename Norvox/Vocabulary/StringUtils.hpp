#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The plain Levenshtein distance with unit costs that the vocabulary code compares words and
// terms with: no transposition (swapped neighbours cost 2), no case folding, no early stop.
// Pure functions; safe from any thread. Time m·n, memory one row.
struct StringUtils {
    StringUtils() = delete;

    // Over the user-perceived characters (extended grapheme clusters) of the two texts; two
    // characters are equal when they are canonically equivalent (é and e + U+0301 are one).
    static int levenshteinDistance(std::string_view a, std::string_view b);

    // Over any two lists whose elements compare with ==.
    template <typename T> static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.empty()) return static_cast<int>(b.size());
        if (b.empty()) return static_cast<int>(a.size());
        std::vector<int> previous(b.size() + 1);
        std::vector<int> current(b.size() + 1);
        std::iota(previous.begin(), previous.end(), 0);
        for (std::size_t i = 1; i <= a.size(); ++i) {
            current[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            }
            std::swap(previous, current);
        }
        return previous[b.size()];
    }

    // The user-perceived characters of a text, each in its NFC form, so that == compares them
    // by canonical equivalence.
    static std::vector<std::string> characters(std::string_view text);
};

} // namespace norvox

/*
 * Reads an equation piece by piece, and only when it holds an "=". Operators are padded with
 * spaces first, so that splitting on white space yields operators, numbers and words as separate
 * pieces however tightly the input was written. One piece that fits none of these kinds rejects
 * the whole text.
 */
#include "Lextide/src/tn/en/math.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>
#include <array>

namespace lextide::tn::en::math {
namespace {

constexpr std::array<std::pair<char, std::string_view>, 5> operators{
    {{'=', "equals"}, {'+', "plus"}, {'-', "minus"}, {'*', "times"}, {'/', "divided by"}}};

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.find('=') == std::string_view::npos) return std::nullopt;
    std::string spaced;
    // "3+4=7" becomes "3 + 4 = 7" once split. A sign is cut off its number in the same way, so
    // "-5" reads "minus five".
    for (char c : trimmed) {
        const bool isOperator =
            std::any_of(operators.begin(), operators.end(), [c](auto& op) { return op.first == c; });
        if (isOperator)
            spaced += std::string(" ") + c + " ";
        else
            spaced += c;
    }
    std::vector<std::string> words;
    for (auto piece : splitWords(spaced)) {
        const auto op = std::find_if(operators.begin(), operators.end(),
                                     [&](auto& entry) { return piece.size() == 1 && piece[0] == entry.first; });
        if (op != operators.end()) {
            words.emplace_back(op->second);
        } else if (isAsciiDigits(piece)) {
            const auto value = parseInt64Digits(piece);
            if (!value) return std::nullopt;
            // Letter runs are kept as written: "x=5" gives "x equals five".
            words.push_back(number_to_words(*value));
        } else if (std::all_of(piece.begin(), piece.end(), isAsciiLetter)) {
            words.emplace_back(piece);
        } else {
            return std::nullopt;
        }
    }
    std::string out;
    for (const auto& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace lextide::tn::en::math

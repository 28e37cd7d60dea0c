/*
 * Turns a spoken fraction such as "three quarters" into "3/4". The last word alone is looked up as
 * the denominator, and everything before it is read as one cardinal number, the numerator. Whether
 * the denominator was singular or plural is carried along, because that decides if the phrase is a
 * fraction or could be an ordinal.
 */
#include "Lextide/src/itn/en/fraction.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"

#include <unordered_map>

namespace lextide::itn::en::fraction {
namespace {

// A denominator as spoken: its value and whether the word was in the plural, which parse checks
// against the numerator.
struct Denominator {
    std::int64_t value;
    bool plural;
};

struct DenominatorWord {
    std::int64_t value;
    bool pluralOnly; // "hundredth" and larger count only as "hundredths"
};

// The denominator words other than half and quarter, whose plural adds an "s".
const std::unordered_map<std::string_view, DenominatorWord>& denominators() {
    // Built on the first call and shared by later ones. The keys are singular and view string
    // literals, so they stay valid as long as the table does.
    static const std::unordered_map<std::string_view, DenominatorWord> table{{"third", {3, false}},
                                                                             {"fourth", {4, false}},
                                                                             {"fifth", {5, false}},
                                                                             {"sixth", {6, false}},
                                                                             {"seventh", {7, false}},
                                                                             {"eighth", {8, false}},
                                                                             {"ninth", {9, false}},
                                                                             {"tenth", {10, false}},
                                                                             {"eleventh", {11, false}},
                                                                             {"twelfth", {12, false}},
                                                                             {"thirteenth", {13, false}},
                                                                             {"fourteenth", {14, false}},
                                                                             {"fifteenth", {15, false}},
                                                                             {"sixteenth", {16, false}},
                                                                             {"seventeenth", {17, false}},
                                                                             {"eighteenth", {18, false}},
                                                                             {"nineteenth", {19, false}},
                                                                             {"twentieth", {20, false}},
                                                                             {"thirtieth", {30, false}},
                                                                             {"fortieth", {40, false}},
                                                                             {"fiftieth", {50, false}},
                                                                             {"sixtieth", {60, false}},
                                                                             {"seventieth", {70, false}},
                                                                             {"eightieth", {80, false}},
                                                                             {"ninetieth", {90, false}},
                                                                             {"hundredth", {100, true}},
                                                                             {"thousandth", {1'000, true}},
                                                                             {"millionth", {1'000'000, true}},
                                                                             {"billionth", {1'000'000'000, true}}};
    return table;
}

std::optional<Denominator> denominatorOf(std::string_view word) {
    // Half and quarter are handled by hand: "halves" is not "half" with an "s", and both would
    // otherwise need their own table entries.
    if (word == "half") return Denominator{2, false};
    if (word == "halves") return Denominator{2, true};
    if (word == "quarter") return Denominator{4, false};
    if (word == "quarters") return Denominator{4, true};
    const bool plural = word.ends_with('s');
    // Only this function's copy of the view is shortened, so "fifths" is looked up as "fifth"
    // while the caller's word is unchanged.
    if (plural) word.remove_suffix(1);
    auto found = denominators().find(word);
    if (found == denominators().end()) return std::nullopt;
    // "hundredth" in the singular gives nothing, so "one hundredth" is no fraction here, whereas
    // "three hundredths" gives 3/100.
    if (found->second.pluralOnly && !plural) return std::nullopt;
    return Denominator{found->second.value, plural};
}

} // namespace

// Returns nothing unless the whole text is a numerator followed by a denominator word. The
// fraction is written as spoken and not reduced, so "two quarters" gives "2/4".
std::optional<std::string> parse(std::string_view text) {
    const auto lowered = lower(text);
    const auto words = splitWords(lowered);
    // At least one numerator word is needed, so "half" alone does not match.
    if (words.size() < 2) return std::nullopt;
    const auto denominator = denominatorOf(words.back());
    if (!denominator) return std::nullopt;
    // The end index leaves out the denominator word. In "one hundred thousandths" the numerator is
    // therefore "one hundred", and the result is "100/1000".
    const auto numerator = cardinal::words_to_number(joinWords(words, 0, words.size() - 1));
    // Zero and negative numerators are rejected, so "zero thirds" gives nothing.
    if (!numerator || *numerator <= 0) return std::nullopt;
    // A singular denominator goes only with one. This keeps "twenty third" from becoming 20/3,
    // while "one third" gives "1/3". A plural is accepted with any positive numerator, one
    // included.
    if (!denominator->plural && *numerator != 1) return std::nullopt;
    return toDecimal(*numerator) + "/" + toDecimal(denominator->value);
}

} // namespace lextide::itn::en::fraction

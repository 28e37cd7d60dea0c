/*
 * Looks the trimmed text up in a fixed table and, when it is not there, tries to read it as dotted
 * initials. The table comes first, so an entry wins over the general rule. Text that fits neither
 * gives no answer.
 */
#include "Lextide/src/tn/en/whitelist.hpp"

#include "Lextide/src/lib/text.hpp"

#include <unordered_map>

namespace lextide::tn::en::whitelist {
namespace {

// Exact, case-sensitive written forms.
const std::unordered_map<std::string_view, std::string_view>& spokenForms() {
    // Built on the first call and then shared; the views stay valid because they point at string
    // literals. A form with and without its full stop needs two entries: "Dr" is listed, "Prof" is
    // not. Forms such as "in." and "No." are listed only with the stop, which keeps the ordinary
    // words "in" and "No" out. Each key has one reading whatever the context, so "St." is "saint"
    // in a street name too. List a key once, since the map keeps a single entry for it.
    static const std::unordered_map<std::string_view, std::string_view> table{{"Dr.", "doctor"},
                                                                              {"Dr", "doctor"},
                                                                              {"Mrs.", "misses"},
                                                                              {"Mrs", "misses"},
                                                                              {"Mr.", "mister"},
                                                                              {"Mr", "mister"},
                                                                              {"Ms.", "miss"},
                                                                              {"Ms", "miss"},
                                                                              {"St.", "saint"},
                                                                              {"St", "saint"},
                                                                              {"Prof.", "professor"},
                                                                              {"Jr.", "junior"},
                                                                              {"Sr.", "senior"},
                                                                              {"Gen.", "general"},
                                                                              {"Gov.", "governor"},
                                                                              {"Sgt.", "sergeant"},
                                                                              {"Capt.", "captain"},
                                                                              {"Lt.", "lieutenant"},
                                                                              {"Rev.", "reverend"},
                                                                              {"e.g.", "for example"},
                                                                              {"i.e.", "that is"},
                                                                              {"etc.", "et cetera"},
                                                                              {"vs.", "versus"},
                                                                              {"vs", "versus"},
                                                                              {"ft.", "feet"},
                                                                              {"in.", "inches"},
                                                                              {"oz.", "ounces"},
                                                                              {"lb.", "pounds"},
                                                                              {"lbs.", "pounds"},
                                                                              {"Ave.", "avenue"},
                                                                              {"Blvd.", "boulevard"},
                                                                              {"Dept.", "department"},
                                                                              {"Inc.", "incorporated"},
                                                                              {"Corp.", "corporation"},
                                                                              {"Ltd.", "limited"},
                                                                              {"Co.", "company"},
                                                                              {"No.", "number"},
                                                                              {"approx.", "approximately"},
                                                                              {"tv", "TV"},
                                                                              {"ssn", "SSN"},
                                                                              {"401(k)", "four oh one k"}};
    return table;
}

} // namespace

std::optional<std::string> merge_initials(std::string_view text) {
    std::string letters;
    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= text.size();) {
        // The clamp to the text's size is what ends the loop. Unclamped, npos + 1 would wrap to 0
        // and the scan would start again from the front.
        const auto end = std::min(text.find_first_of(". ", start), text.size());
        const auto piece = text.substr(start, end - start);
        // Empty pieces are skipped: they arise between the stop and the space of "U. S. A." and
        // after a final stop. "U.S.A." yields U, S, A and one empty piece, hence "USA".
        if (!piece.empty()) {
            // One piece that is not a single capital A-Z declines the whole text, so "Ph.D." gives
            // nothing because of "Ph". An accented capital is declined as well, being more than
            // one byte in UTF-8.
            if (piece.size() != 1 || !isAsciiUpper(piece[0])) return std::nullopt;
            letters += piece;
            ++pieces;
        }
        start = end + 1;
    }
    // A lone initial such as "A." is not merged, and empty text ends here too.
    if (pieces < 2) return std::nullopt;
    return letters;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (auto found = spokenForms().find(trimmed); found != spokenForms().end()) return std::string(found->second);
    // merge_initials also splits at spaces, so without this test "A B" would become "AB". Code
    // that calls merge_initials directly does not get this protection.
    if (trimmed.find('.') == std::string_view::npos) return std::nullopt;
    return merge_initials(trimmed);
}

} // namespace lextide::tn::en::whitelist

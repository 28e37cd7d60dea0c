#include "Lextide/src/itn/en/whitelist.hpp"

#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <array>

namespace lextide::itn::en::whitelist {
namespace {

struct Replacement {
    std::string_view spoken;
    std::string_view written;
    bool wholeSpan; // matches only when the whole lower-cased, trimmed text is the spoken form
};

constexpr std::array<Replacement, 12> replacements{{
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "RTX", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false},
    {"misses", "mrs.", false},
    {"mister", "mr.", false},
    {"saint", "st.", false},
}};

// Byte offset of the first occurrence of `word` in `text` that has a word boundary on both sides.
std::size_t findWord(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (auto at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (isWordBoundaryBefore(text, at) && isWordBoundaryAfter(text, at + word.size())) return at;
    }
    return std::string_view::npos;
}

// Replaces the first whole-word occurrence of the row's spoken form in `current`, compared
// case-insensitively; an upper-case first letter carries over to the written form.
void replaceFirst(std::string& current, const Replacement& row) {
    const auto lowered = platform::unicode::lowercasedWithOffsets(current);
    const auto at = findWord(lowered.text, row.spoken);
    if (at == std::string_view::npos) return;
    const auto start = lowered.originalOffsets[at];
    const auto end = lowered.originalOffsets[at + row.spoken.size()];
    const auto written = startsWithUppercase(std::string_view(current).substr(start)) ? withUppercaseFirst(row.written)
                                                                                      : std::string(row.written);
    current.replace(start, end - start, written);
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto lowered = lower(text);
    const auto whole = trim(lowered);
    std::string current(text);
    bool matched = false;
    for (const auto& row : replacements) {
        if (row.wholeSpan) {
            if (whole == row.spoken) return std::string(row.written);
            continue;
        }
        if (findWord(lowered, row.spoken) == std::string_view::npos) continue;
        replaceFirst(current, row);
        matched = true;
    }
    if (!matched) return std::nullopt;
    return current;
}

} // namespace lextide::itn::en::whitelist

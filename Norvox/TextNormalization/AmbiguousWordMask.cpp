#include "Norvox/TextNormalization/AmbiguousWordMask.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

namespace norvox {
namespace {

using platform::naturallanguage::LexicalClass;

constexpr std::array<std::string_view, 9> ambiguousWords{"period", "dash", "colon", "pipe",   "slash",
                                                         "dot",    "plus", "hash",  "percent"};

bool isAmbiguous(std::string_view piece) {
    const auto lower = platform::unicode::lowercased(piece);
    return std::find(ambiguousWords.begin(), ambiguousWords.end(), lower) != ambiguousWords.end();
}

bool isOrdinaryWord(std::optional<LexicalClass> tag) {
    return tag == LexicalClass::noun || tag == LexicalClass::verb || tag == LexicalClass::adjective ||
           tag == LexicalClass::adverb;
}

std::vector<std::string_view> piecesAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Hands out private-use characters from U+E000 on, skipping those the text already holds, so
// a restore never touches a character of the caller's.
class Placeholders {
public:
    explicit Placeholders(std::string_view text) {
        const auto points = platform::unicode::codePoints(text);
        taken_.insert(points.begin(), points.end());
    }

    char32_t next() {
        while (taken_.contains(next_))
            ++next_;
        return next_++;
    }

private:
    std::set<char32_t> taken_;
    char32_t next_ = 0xE000;
};

} // namespace

AmbiguousWordMask AmbiguousWordMask::apply(std::string_view text,
                                           const platform::naturallanguage::LexicalClassTagger& tagger) {
    AmbiguousWordMask mask;
    const auto pieces = piecesAtSpaces(text);
    if (std::none_of(pieces.begin(), pieces.end(), isAmbiguous)) {
        mask.text_ = text;
        return mask;
    }
    Placeholders placeholders(text);
    // A piece is always asked about at its first occurrence, so each distinct piece is asked
    // once: a text full of one word costs one search and one question, not one per use.
    std::unordered_map<std::string_view, bool> hideable;
    for (const auto piece : pieces) {
        if (!mask.text_.empty()) mask.text_ += ' ';
        auto [decision, fresh] = hideable.try_emplace(piece, false);
        if (fresh)
            decision->second =
                pieces.size() >= 2 && isAmbiguous(piece) && isOrdinaryWord(tagger.tagOfWordAt(text, text.find(piece)));
        if (decision->second) {
            const auto placeholder = placeholders.next();
            mask.text_ += platform::unicode::fromCodePoints({placeholder});
            mask.hidden_.emplace(placeholder, piece);
        } else {
            mask.text_ += piece;
        }
    }
    return mask;
}

std::string AmbiguousWordMask::restore(std::string normalized) const {
    if (hidden_.empty()) return normalized;
    // One pass over the code points: a placeholder begins with a lead byte, so wherever its bytes
    // stand a walk over the code points meets it whole.
    std::string restored;
    for (std::size_t offset = 0; offset < normalized.size();) {
        const auto start = offset;
        const auto found = hidden_.find(platform::unicode::nextCodePoint(normalized, offset));
        const auto bytes = std::string_view(normalized).substr(start, offset - start);
        if (found != hidden_.end() && bytes == platform::unicode::fromCodePoints({found->first}))
            restored += found->second;
        else
            restored += bytes;
    }
    return restored;
}

} // namespace norvox

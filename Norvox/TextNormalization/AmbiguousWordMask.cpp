#include "Norvox/TextNormalization/AmbiguousWordMask.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <set>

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

    std::string next() {
        while (taken_.contains(next_))
            ++next_;
        return platform::unicode::fromCodePoints({next_++});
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
    for (const auto piece : pieces) {
        if (!mask.text_.empty()) mask.text_ += ' ';
        if (pieces.size() >= 2 && isAmbiguous(piece) && isOrdinaryWord(tagger.tagOfWordAt(text, text.find(piece)))) {
            auto placeholder = placeholders.next();
            mask.text_ += placeholder;
            mask.hidden_.emplace_back(std::move(placeholder), piece);
        } else {
            mask.text_ += piece;
        }
    }
    return mask;
}

std::string AmbiguousWordMask::restore(std::string normalized) const {
    for (const auto& [placeholder, word] : hidden_)
        for (auto at = normalized.find(placeholder); at != std::string::npos;
             at = normalized.find(placeholder, at + word.size()))
            normalized.replace(at, placeholder.size(), word);
    return normalized;
}

} // namespace norvox

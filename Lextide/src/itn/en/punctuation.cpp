/*
 * Looks up a whole phrase, lower-cased and trimmed, in one constant table of spoken punctuation
 * names and returns its symbol, or nothing if the phrase isn't there.
 */
#include "Lextide/src/itn/en/punctuation.hpp"

#include "Lextide/src/lib/text.hpp"

#include <unordered_map>

namespace lextide::itn::en::punctuation {
namespace {

// Spoken names are all different, so a map gives the same answers as a search in table order.
const std::unordered_map<std::string_view, std::string_view>& symbols() {
    // Several names may share a symbol, as "slash" and "forward slash" do, but a name should stand
    // here once: the map keeps one entry for a repeated key and drops the other without an error.
    // Keys have to be lower case with no outer spaces, because parse lower-cases and trims its
    // input before the search, and a key in another form would not be found. The views point at
    // string literals, so the table owns no text.
    static const std::unordered_map<std::string_view, std::string_view> table{{"exclamation point", "!"},
                                                                              {"exclamation mark", "!"},
                                                                              {"question mark", "?"},
                                                                              {"open parenthesis", "("},
                                                                              {"close parenthesis", ")"},
                                                                              {"left parenthesis", "("},
                                                                              {"right parenthesis", ")"},
                                                                              {"open bracket", "["},
                                                                              {"close bracket", "]"},
                                                                              {"left bracket", "["},
                                                                              {"right bracket", "]"},
                                                                              {"open brace", "{"},
                                                                              {"close brace", "}"},
                                                                              {"left brace", "{"},
                                                                              {"right brace", "}"},
                                                                              {"double quote", "\""},
                                                                              {"single quote", "'"},
                                                                              {"forward slash", "/"},
                                                                              {"back slash", "\\"},
                                                                              {"period", "."},
                                                                              {"dot", "."},
                                                                              {"comma", ","},
                                                                              {"colon", ":"},
                                                                              {"semicolon", ";"},
                                                                              {"hyphen", "-"},
                                                                              {"dash", "-"},
                                                                              {"ellipsis", "..."},
                                                                              {"ampersand", "&"},
                                                                              {"asterisk", "*"},
                                                                              {"at sign", "@"},
                                                                              {"hash", "#"},
                                                                              {"percent", "%"},
                                                                              {"plus", "+"},
                                                                              {"equals", "="},
                                                                              {"tilde", "~"},
                                                                              {"underscore", "_"},
                                                                              {"pipe", "|"},
                                                                              {"slash", "/"}};
    // The table is built on the first call; the language makes that happen once even when several
    // threads arrive together, and later calls just read it.
    return table;
}

} // namespace

// The match is exact and covers the whole text: " Question Mark " gives "?", but "question mark
// please" gives nothing, and so does an empty text. A name inside a longer sentence therefore has
// to be cut out by the caller first.
std::optional<std::string> parse(std::string_view text) {
    const auto key = lowerTrimmed(text);
    auto found = symbols().find(key);
    if (found == symbols().end()) return std::nullopt;
    // Copies the symbol out, so the caller's string doesn't depend on the table. It can be longer
    // than one character: "ellipsis" gives three dots.
    return std::string(found->second);
}

} // namespace lextide::itn::en::punctuation

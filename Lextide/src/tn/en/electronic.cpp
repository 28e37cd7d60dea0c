#include "Lextide/src/tn/en/electronic.hpp"

#include "Lextide/src/lib/text.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace lextide::tn::en::electronic {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// The entries of this set and of the ones below are lower case, so a word has to be lowered before
// it is looked up.
const WordSet& protocols() {
    static const WordSet set{"http", "https", "www", "ftp"};
    return set;
}
const WordSet& genericTlds() {
    static const WordSet set{"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
    return set;
}
const WordSet& countryTlds() {
    static const WordSet set{"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                             "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                             "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
    return set;
}
const WordSet& brands() {
    static const WordSet set{"nvidia", "cuda", "dgx", "rtx", "basepod"};
    return set;
}
const WordSet& upperExtensions() {
    static const WordSet set{"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
    return set;
}
// Dictionary for splitting run-together words of a marked address.
const WordSet& dictionary() {
    static const WordSet set{"drive", "sim", "early",      "access",   "program", "rtx", "developer", "basepod",
                             "cuda",  "cv",  "enterprise", "services", "nvidia",  "dgx", "pro",       "help"};
    return set;
}

// The length of the longest word of the dictionary.
std::size_t longestDictionaryWord() {
    // Worked out on the first call and then kept. The dictionary must not be empty, since the
    // result of max_element is dereferenced.
    static const std::size_t longest = std::max_element(dictionary().begin(), dictionary().end(), [](auto a, auto b) {
                                           return a.size() < b.size();
                                       })->size();
    return longest;
}

// The split of a lower-case word into dictionary words, longest candidate first. No candidate is
// longer than the longest dictionary word, so a long label costs its length, not its square.
std::optional<std::vector<std::string_view>> dictionaryWords(std::string_view word) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < word.size();) {
        std::size_t length = std::min(word.size() - at, longestDictionaryWord());
        // Shortens the candidate until it is a dictionary word: "earlyaccess" first yields
        // "early", then "access". A piece once taken is not reconsidered, and a stretch where no
        // word fits fails the whole split.
        while (length >= 1 && !dictionary().contains(word.substr(at, length)))
            --length;
        if (length == 0) return std::nullopt;
        pieces.push_back(word.substr(at, length));
        at += length;
    }
    return pieces;
}

std::string_view symbolWord(char c) {
    switch (c) {
    case '&': return "ampersand";
    case '+': return "plus";
    case '-': return "dash";
    case '_': return "underscore";
    case '~': return "tilde";
    default: return {};
    }
}

// Takes only letters between slashes, so "1/2" is refused. Text with a dot or an "@" is left to
// the address readers, and "and/or" is left alone as an ordinary phrase.
std::optional<std::string> slashWords(std::string_view text) {
    if (text.find('/') == std::string_view::npos || text.find('.') != std::string_view::npos ||
        text.find('@') != std::string_view::npos || equalsIgnoringAsciiCase(text, "and/or"))
        return std::nullopt;
    const auto parts = splitAt(text, "/");
    if (!std::all_of(parts.begin(), parts.end(), [](auto part) { return isAsciiLetters(part); })) return std::nullopt;
    std::vector<std::string> lowered;
    lowered.reserve(parts.size());
    for (auto part : parts)
        lowered.push_back(asciiLowered(part));
    return join(lowered, " slash ");
}

std::optional<std::string> ipv4(std::string_view text) {
    const auto parts = splitAt(text, ".");
    if (parts.size() != 4) return std::nullopt;
    std::vector<std::string> octets;
    for (auto part : parts) {
        if (part.size() > 3 || !isAsciiDigits(part)) return std::nullopt;
        std::vector<std::string_view> words;
        for (char c : part)
            words.push_back(digit_word(c));
        octets.push_back(joinWords(words));
    }
    return join(octets, " dot ");
}

std::optional<std::string> withProtocol(std::string_view text) {
    struct Prefix {
        std::string_view word;
        std::string_view spoken;
    };
    constexpr std::array<Prefix, 4> prefixes{{{"https", "HTTPS"}, {"http", "HTTP"}, {"ftp", "FTP"}, {"file", "file"}}};
    const auto lowered = asciiLowered(text);
    for (const auto& prefix : prefixes) {
        if (lowered.starts_with(std::string(prefix.word) + ":"))
            return std::string(prefix.spoken) + " " + render_remainder(text.substr(prefix.word.size()), true);
    }
    if (lowered.starts_with("www.")) return render_remainder(text, true);
    if (is_bare_domain(text)) return render_domain_path(text, false);
    return std::nullopt;
}

bool isEdgeCharacter(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

} // namespace

std::string_view digit_word(char c) {
    constexpr std::array<std::string_view, 10> words{"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
    return isAsciiDigit(c) ? words[static_cast<std::size_t>(c - '0')] : std::string_view{};
}

// The tests run from special to general, and the first that fits decides. Country codes must come
// before the general rule for words that are not a final label, or "de" in an explicit address
// would stay in lower case.
std::string case_word(std::string_view word, bool explicitAddress, bool isTld) {
    auto w = asciiLowered(word);
    if (explicitAddress && !isTld) {
        // Only a split into two or more pieces counts. A word that is itself in the dictionary
        // goes on to the tests below, where a lone brand is raised to capitals.
        if (auto pieces = dictionaryWords(w); pieces && pieces->size() >= 2) {
            std::vector<std::string> spoken;
            for (auto piece : *pieces)
                spoken.push_back(brands().contains(piece) ? asciiUppered(piece) : std::string(piece));
            return join(spoken, " ");
        }
    }
    if (w == "jpg") return "jpeg";
    if (protocols().contains(w)) return asciiUppered(w);
    if (explicitAddress && brands().contains(w)) return asciiUppered(w);
    // In a bare domain a country code is raised only as the last label: "contact-us.com" keeps
    // "us", while "shop.us" ends in "US".
    if (countryTlds().contains(w)) return explicitAddress || isTld ? asciiUppered(w) : w;
    if (!isTld || genericTlds().contains(w)) return w;
    // What remains is a final label in neither list: ".xyz" is said "XYZ" in an e-mail address and
    // "xyz" in a bare domain.
    return explicitAddress ? asciiUppered(w) : w;
}

// A label of letters alone goes whole to case_word. A mixed one is cut into letter runs, single
// digits and symbols, so "node-42" becomes "node dash four two"; its letter runs never count as a
// final label.
std::string render_label(std::string_view label, bool explicitAddress, bool isTld) {
    if (label.empty()) return {};
    if (isAsciiLetters(label)) return case_word(label, explicitAddress, isTld);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < label.size();) {
        if (isAsciiLetter(label[i])) {
            auto end = i;
            while (end < label.size() && isAsciiLetter(label[end]))
                ++end;
            items.push_back(case_word(label.substr(i, end - i), explicitAddress, false));
            i = end;
            continue;
        }
        if (auto word = isAsciiDigit(label[i]) ? digit_word(label[i]) : symbolWord(label[i]); !word.empty())
            items.emplace_back(word);
        ++i; // bytes of other characters, non-ASCII ones included, say nothing
    }
    return join(items, " ");
}

// Speaks dots, slashes and colons as words and renders the text between them. No label here is
// marked as the final one of a domain.
std::string render_remainder(std::string_view text, bool explicitAddress) {
    std::vector<std::string> items;
    std::string_view::size_type labelStart = 0;
    auto flush = [&](std::size_t end) {
        // Skipping empty labels lets "//" become "slash slash" without a gap between the words.
        if (end > labelStart)
            items.push_back(render_label(text.substr(labelStart, end - labelStart), explicitAddress, false));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '.' && c != '/' && c != ':') continue;
        flush(i);
        items.emplace_back(c == '.' ? "dot" : c == '/' ? "slash" : "colon");
        labelStart = i + 1;
    }
    flush(text.size());
    // An extension is raised only as the last item right after a dot: "index.html" ends in "dot
    // HTML", while a path part named "html" after a slash stays in lower case.
    if (items.size() >= 2 && items[items.size() - 2] == "dot" && upperExtensions().contains(asciiLowered(items.back())))
        items.back() = asciiUppered(items.back());
    return join(items, " ");
}

// Only the part before the first slash is a domain, and its last label is the one marked as final.
// The rest goes through render_remainder, where extensions are handled.
std::string render_domain_path(std::string_view text, bool explicitAddress) {
    const auto slash = text.find('/');
    const auto labels = splitAt(text.substr(0, slash), ".");
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < labels.size(); ++i)
        spoken.push_back(render_label(labels[i], explicitAddress, i + 1 == labels.size()));
    auto domain = join(spoken, " dot ");
    if (slash == std::string_view::npos) return domain;
    return domain + " slash " + render_remainder(text.substr(slash + 1), explicitAddress);
}

bool is_bare_domain(std::string_view text) {
    const auto labels = splitAt(text.substr(0, text.find('/')), ".");
    if (labels.size() < 2 || std::any_of(labels.begin(), labels.end(), [](auto label) { return label.empty(); }))
        return false;
    const auto last = labels.back();
    if (last.size() < 2 || last.size() > 4 || !isAsciiLetters(last)) return false;
    // Leaves the last label out of the search, so "12.abc" is no domain although its ending has
    // letters.
    return std::any_of(labels.begin(), labels.end() - 1,
                       [](auto label) { return std::any_of(label.begin(), label.end(), isAsciiLetter); });
}

std::optional<std::string> parse_email(std::string_view text) {
    const auto at = text.find('@');
    const auto local = text.substr(0, at);
    const auto domain = text.substr(at + 1);
    if (local.empty() || domain.empty() || domain.find('@') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> pieces;
    for (auto piece : splitAt(local, "."))
        pieces.push_back(render_label(piece, true, false));
    return join(pieces, " dot ") + " at " + render_domain_path(domain, true);
}

namespace {

std::optional<std::string> spoken(std::string_view trimmed) {
    if (trimmed.empty()) return std::nullopt;
    // Text that begins or ends with punctuation is refused, so "x.com." gives nullopt; a closing
    // slash is the one exception.
    if (!isEdgeCharacter(trimmed.front()) || !(isEdgeCharacter(trimmed.back()) || trimmed.back() == '/'))
        return std::nullopt;
    if (auto words = slashWords(trimmed)) return words;
    if (containsWhiteSpace(trimmed)) return std::nullopt;
    if (auto address = ipv4(trimmed)) return address;
    // Text with an "@" is settled here: if parse_email refuses it, the web forms are not tried.
    if (trimmed.find('@') != std::string_view::npos) return parse_email(trimmed);
    return withProtocol(trimmed);
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    auto result = spoken(trim(text));
    // A label that says nothing (empty, or only characters without a word: "a.@.b", "x.é.com")
    // would leave a gap of two spaces between words: such text is no address.
    if (result && result->find("  ") != std::string::npos) return std::nullopt;
    return result;
}

} // namespace lextide::tn::en::electronic

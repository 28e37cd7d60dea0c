/*
 * Turns one Spanish word into phonemes by rule, and adjusts phonemes to their neighbours.
 * phonemizeWord normalizes the word and sets aside its "-mente" endings; the rest is folded to
 * Spanish letters, cut into segments, grouped into syllables and written out with stress marks.
 * Syllables hold indexes into the segment list, and syllabify also changes segment kinds, so the
 * later steps must use that same list. applyAllophones is a separate pass over finished phonemes
 * and takes the last phone before them as its context.
 */
#include "Norvox/TTS/Frontend/Spanish/SpanishG2P.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace norvox::SpanishG2P {
namespace {

namespace unicode = platform::unicode;
using Characters = std::vector<std::string>;

constexpr std::string_view primaryMark = "\u02C8", secondaryMark = "\u02CC";

// Knows lower-case, precomposed letters only; phonemizeWord normalizes and lower-cases before
// anything is compared here.
bool isSpanishLetter(std::string_view character) {
    static constexpr std::array<std::string_view, 33> letters{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
                                                              "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v",
                                                              "w", "x", "y", "z", "á", "é", "í", "ó", "ú", "ü", "ñ"};
    return std::ranges::find(letters, character) != letters.end();
}

// Compares phones, not letters, so the r of a cluster is the tap ɾ that segment gives a single r
// after these consonants.
bool isOnsetCluster(std::string_view pair) {
    static constexpr std::array<std::string_view, 13> clusters{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                               "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return std::ranges::find(clusters, pair) != clusters.end();
}

const std::unordered_map<std::string, std::string>& fallingDiphthongs() {
    static const std::unordered_map<std::string, std::string> table{
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    return table;
}

bool isNasal(char32_t s) { return s == U'm' || s == U'n' || s == U'ɲ' || s == U'ŋ'; }

bool isVocalic(char32_t s) { return std::u32string_view(U"aeiouɛIAWOɪʊ").find(s) != std::u32string_view::npos; }

bool isStressMark(char32_t s) { return s == U'\u02C8' || s == U'\u02CC'; }

bool isFrontVowelLetter(std::string_view c) { return c == "e" || c == "i" || c == "é" || c == "í"; }

// A character of another alphabet as the Spanish letter left after removing its diacritics
// (ç c, à a); dropped when nothing Spanish is left (ß, ø).
std::string foldForeign(std::string_view text) {
    std::string folded;
    for (const auto& character : unicode::graphemeClusters(text)) {
        if (isSpanishLetter(character)) {
            folded += character;
            continue;
        }
        std::vector<char32_t> kept;
        for (const auto scalar : unicode::codePoints(unicode::nfd(character))) {
            if (!unicode::isDiacritic(scalar)) kept.push_back(scalar);
        }
        const auto rest = unicode::fromCodePoints(kept);
        const auto restCharacters = unicode::graphemeClusters(rest);
        if (!restCharacters.empty() && std::ranges::all_of(restCharacters, isSpanishLetter)) folded += rest;
    }
    return folded;
}

void add(std::vector<Segment>& segments, std::string phone, SegmentKind kind = SegmentKind::consonant,
         bool accented = false) {
    segments.push_back({std::move(phone), kind, accented});
}

// Letters to phones, left to right; the first matching rule consumes one or two letters.
std::vector<Segment> segment(const Characters& chars) {
    std::vector<Segment> segments;
    // Past the end this gives an empty view, which equals no letter, so the look-ahead rules below
    // need no bounds checks.
    const auto at = [&](std::size_t i) -> std::string_view { return i < chars.size() ? chars[i] : std::string_view(); };
    for (std::size_t i = 0; i < chars.size();) {
        const auto c = at(i), next = at(i + 1);
        const bool atEnd = i + 1 == chars.size();
        std::size_t consumed = 1;
        // Accented vowels carry a flag that later fixes the stress. Plain i, u and ü start as
        // glides, and syllabify decides which of them become vowels.
        if (c == "a" || c == "e" || c == "o")
            add(segments, std::string(c), SegmentKind::vowel);
        else if (c == "á")
            add(segments, "a", SegmentKind::vowel, true);
        else if (c == "é")
            add(segments, "e", SegmentKind::vowel, true);
        else if (c == "ó")
            add(segments, "o", SegmentKind::vowel, true);
        else if (c == "í")
            add(segments, "i", SegmentKind::vowel, true);
        else if (c == "ú")
            add(segments, "u", SegmentKind::vowel, true);
        else if (c == "i")
            add(segments, "i", SegmentKind::glide);
        else if (c == "u" || c == "ü")
            add(segments, "u", SegmentKind::glide);
        else if (c == "y") {
            if (!next.empty() && isVowelLetter(next)) {
                add(segments, "ʝ");
            } else if (atEnd && !segments.empty() && segments.back().phone == "u") {
                // The y of "muy" closes the word as a consonant j, so the u before it must be the
                // vowel. After another vowel, as in "rey", y stays a glide and can form a
                // diphthong.
                segments.back().kind = SegmentKind::vowel;
                add(segments, "j");
            } else {
                add(segments, "i", SegmentKind::glide);
            }
        } else if (c == "c") {
            if (next == "h") {
                add(segments, "ʧ");
                consumed = 2;
            } else {
                add(segments, isFrontVowelLetter(next) ? "θ" : "k");
            }
        } else if (c == "q") {
            add(segments, "k");
            if (next == "u") consumed = 2;
        } else if (c == "g") {
            if (atEnd && !segments.empty() && segments.back().phone == "n") {
                // A final "ng" is one sound: the n already stored becomes ŋ and the g adds
                // nothing.
                segments.back().phone = "ŋ";
            } else if (isFrontVowelLetter(next)) {
                add(segments, "x");
            } else if (next == "u" && isFrontVowelLetter(at(i + 2))) {
                // The u only keeps the g hard here, as in "guerra", and is swallowed. In
                // "pingüino" the letter is ü, so this rule does not apply and the ü stays as a
                // glide.
                add(segments, "ɡ");
                consumed = 2;
            } else {
                add(segments, "ɡ");
            }
        } else if (c == "j")
            add(segments, "x");
        else if (c == "h") {
            // An inner h is a consonant with an empty phone, which keeps the vowels around it
            // apart: in "prohibir" the i follows a consonant and becomes a vowel, where o and i
            // side by side would merge into oɪ.
            if (i != 0 && !atEnd) add(segments, "");
        } else if (c == "l") {
            add(segments, next == "l" ? "ʎ" : "l");
            if (next == "l") consumed = 2;
        } else if (c == "r") {
            const auto& last = segments.empty() ? std::string() : segments.back().phone;
            if (next == "r") {
                add(segments, "r");
                consumed = 2;
            } else {
                // A single r is trilled at the start of the word and after n, l or s, as in
                // "honra"; elsewhere it is the tap ɾ, as in "pero".
                add(segments, i == 0 || last == "n" || last == "l" || last == "s" ? "r" : "ɾ");
            }
        } else if (c == "ñ")
            add(segments, "ɲ");
        else if (c == "v")
            add(segments, "b");
        else if (c == "z")
            add(segments, "θ");
        else if (c == "x") {
            add(segments, "k");
            add(segments, "s");
        } else
            add(segments, std::string(c));
        i += consumed;
    }
    return segments;
}

bool isKind(const std::vector<Segment>& s, std::size_t i, SegmentKind kind) { return s[i].kind == kind; }

// Glides that stand between consonants, after a liquid before a vowel, or after another glide
// become vowels; then vowels and glides group into nuclei and the consonants between them split
// into codas and onsets. Nothing when the word has no vowel or glide.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& s) {
    using K = SegmentKind;
    const auto n = s.size();
    if (n == 0) return std::nullopt;
    // A first glide with no vowel or glide after it has to carry the syllable itself, as in
    // "isla".
    if (isKind(s, 0, K::glide) && (n == 1 || isKind(s, 1, K::consonant))) s[0].kind = K::vowel;
    for (std::size_t i = 1; i < n; ++i) {
        if (isKind(s, i, K::glide) && isKind(s, i - 1, K::consonant) && (i == n - 1 || isKind(s, i + 1, K::consonant)))
            s[i].kind = K::vowel;
    }
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const auto& before = s[i - 1].phone;
        const bool liquid = before == "l" || before == "r" || before == "ɾ";
        // The glide becomes a vowel of its own after a consonant plus liquid, as in "cliente"
        // (kli-en-te), after a liquid that starts the word, or after r. In "seria" a vowel
        // precedes the ɾ, so the i stays a glide: se-ɾja.
        if (isKind(s, i, K::glide) && isKind(s, i + 1, K::vowel) && liquid &&
            (i == 1 || isKind(s, i - 2, K::consonant) || before == "r"))
            s[i].kind = K::vowel;
    }
    for (std::size_t i = 1; i < n; ++i) {
        // Works left to right on kinds already changed: in "ciudad" the u follows the glide i and
        // becomes the vowel, giving θju. A third glide in a row would then follow a vowel and stay
        // a glide.
        if (isKind(s, i, K::glide) && isKind(s, i - 1, K::glide)) s[i].kind = K::vowel;
    }

    std::vector<std::vector<std::size_t>> groups;
    bool open = false, holdsVowel = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (isKind(s, i, K::consonant)) {
            open = false;
            continue;
        }
        const bool vowel = isKind(s, i, K::vowel);
        // A group takes at most one vowel, with the glides beside it. A second vowel opens a new
        // group, so the e and a of "teatro" are separate nuclei.
        if (!open || (vowel && holdsVowel)) {
            groups.emplace_back();
            open = true;
            holdsVowel = false;
        }
        groups.back().push_back(i);
        holdsVowel = holdsVowel || vowel;
    }
    if (groups.empty()) return std::nullopt;

    std::vector<Syllable> syllables;
    std::size_t previousEnd = 0;
    for (const auto& group : groups) {
        std::vector<std::size_t> between;
        for (auto i = previousEnd; i < group.front(); ++i)
            between.push_back(i);
        Syllable syllable;
        if (syllables.empty() || between.size() < 2) {
            syllable.onset = between;
        } else {
            const auto last = between.size();
            // Of several consonants the last two move on if they form a cluster, otherwise only
            // the last: "hombre" splits m from bɾ, "instante" splits ns from t.
            const auto keep = isOnsetCluster(s[between[last - 2]].phone + s[between[last - 1]].phone) ? 2 : 1;
            syllable.onset.assign(between.end() - keep, between.end());
            syllables.back().coda.assign(between.begin(), between.end() - keep);
        }
        syllable.nucleus = group;
        syllables.push_back(std::move(syllable));
        previousEnd = group.back() + 1;
    }
    for (auto i = previousEnd; i < n; ++i)
        syllables.back().coda.push_back(i);
    return syllables;
}

std::size_t stressedSyllable(const Characters& word, const std::vector<Segment>& segments,
                             const std::vector<Syllable>& syllables) {
    for (std::size_t k = 0; k < syllables.size(); ++k) {
        if (std::ranges::any_of(syllables[k].nucleus, [&](std::size_t i) { return segments[i].accented; })) return k;
    }
    if (syllables.size() == 1) return 0;
    static constexpr std::array<std::string_view, 7> penultimateEndings{"a", "e", "i", "o", "u", "n", "s"};
    // Reads the last letter, not the last phone. "casa" ends in a and is stressed on syllable 0 of
    // 2; "papel" ends in l and is stressed on the last. The one-syllable case has returned above,
    // so size() - 2 cannot underflow.
    const bool penultimate =
        !word.empty() && std::ranges::find(penultimateEndings, word.back()) != penultimateEndings.end();
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

std::string converted(const Segment& segment) {
    if (segment.kind != SegmentKind::glide) return segment.phone;
    return segment.phone == "i" ? "j" : "w";
}

// The nucleus split at the stress mark: the part before it and the main part.
std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
    const auto& positions = syllable.nucleus;
    const auto size = positions.size();
    const auto phonesOf = [&](std::size_t first, std::size_t last) {
        std::string text;
        for (auto k = first; k < last; ++k)
            text += converted(segments[positions[k]]);
        return text;
    };
    // In "buey" the nucleus holds u, e and i: the last two become A and the u is returned before
    // it as w, so the mark falls between them, bwˈA.
    if (size >= 2 && segments[positions[size - 1]].kind == SegmentKind::glide &&
        segments[positions[size - 2]].kind == SegmentKind::vowel) {
        const auto found =
            fallingDiphthongs().find(segments[positions[size - 2]].phone + segments[positions[size - 1]].phone);
        if (found != fallingDiphthongs().end()) return {phonesOf(0, size - 2), found->second};
    }
    // Without a listed diphthong the mark goes before the first vowel, behind leading glides:
    // "pie" gives j and e, written pjˈe.
    std::size_t v = size - 1;
    for (std::size_t k = 0; k < size; ++k) {
        if (segments[positions[k]].kind == SegmentKind::vowel) {
            v = k;
            break;
        }
    }
    return {phonesOf(0, v), phonesOf(v, size)};
}

std::string phonesOf(const std::vector<std::size_t>& positions, const std::vector<Segment>& segments) {
    std::string text;
    for (const auto i : positions)
        text += segments[i].phone;
    return text;
}

// The phonemes of a word without its "-mente" endings; `normalizedCharacters` are its characters.
std::string stemPhonemes(std::string_view normalized, const Characters& normalizedCharacters, Stress stress) {
    auto segments = segment(unicode::graphemeClusters(foldForeign(normalized)));
    const auto syllables = syllabify(segments);
    if (!syllables) {
        std::string text;
        for (const auto& segment : segments)
            text += segment.phone;
        return text;
    }
    const auto stressed = stressedSyllable(normalizedCharacters, segments, *syllables);
    std::string text;
    for (std::size_t k = 0; k < syllables->size(); ++k) {
        const auto& syllable = (*syllables)[k];
        auto [before, main] = nucleus(syllable, segments);
        std::string_view mark;
        if (stress == Stress::primary) {
            if (k == stressed) {
                mark = primaryMark;
                const bool closedByN = !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n";
                const bool followedByOnset = k + 1 < syllables->size() && !(*syllables)[k + 1].onset.empty();
                // A stressed e opens to ɛ when n closes its syllable and another consonant
                // follows: "gente" gives xˈɛnte, while "tren" keeps its e.
                if (main == "e" && closedByN && (syllable.coda.size() > 1 || followedByOnset)) main = "ɛ";
            } else if (k + 1 < stressed && k % 2 == 0) {
                // Every second syllable from the first gets a secondary mark, except the one right
                // before the stress: in "universidad", stressed on syllable 4, these are 0 and 2.
                mark = secondaryMark;
            }
        } else if (stress == Stress::secondary && k == stressed) {
            mark = secondaryMark;
        }
        text.append(phonesOf(syllable.onset, segments)).append(before).append(mark).append(main);
        text.append(phonesOf(syllable.coda, segments));
    }
    return text;
}

} // namespace

bool isVowelLetter(std::string_view character) {
    static constexpr std::array<std::string_view, 11> vowels{"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü"};
    return std::ranges::find(vowels, character) != vowels.end();
}

std::string phonemizeWord(std::string_view word, Stress stress) {
    const auto lowered = unicode::lowercased(unicode::nfc(word));
    auto normalizedCharacters = unicode::graphemeClusters(lowered);
    // An adverb in "-mente" keeps the stress of what comes before and adds its own; the endings
    // are read off in a loop and put back after (a word of thousands of them once cost the
    // square of its length).
    std::string_view normalized = lowered;
    std::size_t adverbEndings = 0;
    // The limit of 7 leaves at least two characters before an ending, so "mente" alone is not
    // split. The view and the character list are shortened together, since the ending's five ASCII
    // letters are five bytes and five characters.
    while (stress == Stress::primary && normalizedCharacters.size() >= 7 && normalized.ends_with("mente")) {
        normalized.remove_suffix(5);
        normalizedCharacters.resize(normalizedCharacters.size() - 5);
        ++adverbEndings;
    }
    auto text = stemPhonemes(normalized, normalizedCharacters, stress);
    for (std::size_t i = 0; i < adverbEndings; ++i)
        text += "mˈente";
    return text;
}

std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly) {
    const auto scalars = unicode::codePoints(phonemes);
    std::vector<char32_t> out;
    bool handledOne = false;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const auto p = scalars[i];
        // Marks pass through without counting as a phone or changing the context. With
        // firstPhoneOnly, everything after the first phone is copied as it is.
        if (isStressMark(p) || (firstPhoneOnly && handledOne)) {
            out.push_back(p);
            continue;
        }
        std::optional<char32_t> next;
        for (auto j = i + 1; j < scalars.size(); ++j) {
            if (!isStressMark(scalars[j])) {
                next = scalars[j];
                break;
            }
        }
        // After a pause or a nasal, b, d and ɡ keep their stop form. The second d of "dado" stands
        // between vowels and becomes ð.
        const bool stopContext = !previous || isNasal(*previous);
        const auto spirantizes = [&] {
            return next && (isVocalic(*next) || std::u32string_view(U"ɾlwjr").find(*next) != std::u32string_view::npos);
        };
        std::vector<char32_t> written{p};
        if (p == U'b') {
            written = {stopContext || next == U't' ? U'b' : U'β'};
        } else if (p == U'd' || p == U'ɡ') {
            // These two soften only before a vowel, glide or liquid and stay as they are at the
            // end of the phonemes, whereas b above softens there too.
            if (!next || stopContext)
                written = {p};
            else if (spirantizes())
                written = {p == U'd' ? U'ð' : U'ɣ'};
        } else if (p == U'n') {
            if (next == U'b' || next == U'p' || next == U'f')
                written = {U'm'};
            else if (next == U'ɡ' || next == U'x')
                written = {U'ŋ'};
        } else if (p == U'p' && next == U't') {
            written = {U'p', U'ː'};
        }
        out.insert(out.end(), written.begin(), written.end());
        // The context is the phone as written, not as read: in "enviar" the n becomes m, and the b
        // after it still sees a nasal and stays b.
        previous = written.back();
        handledOne = true;
    }
    return unicode::fromCodePoints(out);
}

} // namespace norvox::SpanishG2P

/*
 * Turns English text into one phoneme string by splitting it into words and marks and resolving
 * each word through a chain of sources. phonemize trims the text, straightens apostrophes, splits,
 * and joins the results with spaces. resolveWord tries a word as written, then without its "'s"
 * endings, and last through the caller's fallback. resolveAsWritten goes through the custom
 * lexicon, letter-name overrides, lexicon tables, initialisms and hyphenated compounds. A compound
 * calls resolveWord again for its pieces, which hold no hyphen, so the recursion ends there. What
 * belongs to one call travels in Call.
 */
#include "Norvox/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/English/EnglishInitialisms.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

const AppLogger& phonemizerLogger() {
    // Built on first use and shared by all phonemizers.
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// The right and left single quotes and the modifier letter apostrophe. Each takes two or three
// bytes in UTF-8, so they are matched as strings.
constexpr std::array<std::string_view, 3> smartApostrophes = {"\u2019", "\u2018", "\u02BC"};
// Kept in lower case with a straight apostrophe, the form startsKnownLeadingApostropheWord
// compares with.
constexpr std::array<std::string_view, 6> leadingApostropheWords = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
constexpr std::array<char32_t, 5> voicelessNonSibilants = {U'p', U't', U'k', U'f', U'\u03B8'};
constexpr std::array<char32_t, 6> sibilants = {U's', U'z', U'\u0283', U'\u0292', U'\u02A7', U'\u02A4'};

char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    // Empty text gives U+0000, which counts as neither a letter, a number nor white space.
    return character.empty() ? U'\0' : unicode::nextCodePoint(character, offset);
}

// Character classes of one grapheme cluster, decided by its first scalar.
bool isLetter(std::string_view character) { return unicode::isLetter(firstScalar(character)); }
bool isLetterOrNumber(std::string_view character) {
    const auto scalar = firstScalar(character);
    return unicode::isLetter(scalar) || unicode::isNumber(scalar);
}
bool isWhitespace(std::string_view character) { return unicode::isWhiteSpace(firstScalar(character)); }

char32_t lastScalar(std::string_view text) {
    const auto points = unicode::codePoints(text);
    return points.empty() ? U'\0' : points.back();
}

// The stem's phonemes with the possessive ending its last sound calls for.
std::string withPossessiveSuffix(const std::string& stem) {
    // A final p gives "s", a final z gives "ᵻz", and anything else, vowels included, gives "z".
    // The stem must not be empty; both callers check that first.
    const auto last = lastScalar(stem);
    if (std::find(voicelessNonSibilants.begin(), voicelessNonSibilants.end(), last) != voicelessNonSibilants.end())
        return stem + "s";
    if (std::find(sibilants.begin(), sibilants.end(), last) != sibilants.end()) return stem + "\u1D7Bz";
    return stem + "z";
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

std::string concatenated(const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& token : tokens)
        text += token;
    return text;
}

bool isInitialism(std::string_view word) {
    // Bytes can stand for letters because only A to Z pass: "FBI" qualifies, while "A", "Abc" and
    // "ABCDEF" do not.
    return word.size() >= 2 && word.size() <= 5 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The word without its last two bytes ("'s"), when that leaves a stem not ending in "'".
// The most "'s" endings read off one word: "the boss's's" is already more than English writes.
// A longer chain goes to the fallback whole.
constexpr std::size_t maxPossessiveEndings = 4;

// Removes one "'s" in either case, both characters being one byte long: "Anna's" gives "Anna",
// while "'s" alone and "x''s" give nothing. The stem keeps its capitals, so it can still match a
// case-sensitive entry.
std::optional<std::string> possessiveStem(const std::string& word, const std::string& lowered, std::size_t minLength) {
    if (unicode::graphemeCount(lowered) <= minLength || !lowered.ends_with("'s")) return std::nullopt;
    auto stem = word.substr(0, word.size() - 2);
    if (stem.empty() || stem.ends_with('\'')) return std::nullopt;
    return stem;
}

} // namespace

// Holds references to the caller's arguments, valid only during one phonemize call. Passing them
// along keeps per-call state out of the phonemizer itself.
struct KokoroAneEnglishPhonemizer::Call {
    const Fallback& fallback;
    const platform::CancellationToken& token;
};

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                                                       CustomLexicon customLexicon, CharacterSet allowedPunctuation)
    : wordToPhonemes_(std::move(wordToPhonemes)), caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)), allowedPunctuation_(std::move(allowedPunctuation)) {}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback,
                                                  const platform::CancellationToken& token) const {
    const auto trimmed = unicode::trimmed(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const Call call{fallback, token};
    std::vector<std::string> parts;
    // Apostrophes must be straightened before the split, because splitWords and possessiveStem
    // recognise only "'".
    for (const auto& word : splitWords(normalizeApostrophes(trimmed))) {
        if (word.empty()) continue;
        if (unicode::graphemeCount(word) == 1 && !isLetterOrNumber(word)) {
            // Marks outside the allowed set vanish. The others stick to the part before them, and
            // a mark at the very start forms a part of its own, so "(hi)" comes out as "(", a
            // space, the phonemes of "hi" and ")".
            if (!allowedPunctuation_.contains(word)) continue;
            if (parts.empty())
                parts.push_back(word);
            else
                parts.back() += word;
            continue;
        }
        // A word that resolves to nothing is left out, and a mark after it then attaches to the
        // part before that word.
        if (auto phonemes = resolveWord(word, true, call)) parts.push_back(std::move(*phonemes));
    }
    auto result = joined(parts, " ");
    // Reached, for example, when each token was dropped.
    if (result.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    std::string result(text);
    for (const auto apostrophe : smartApostrophes) {
        // The search resumes one byte on, just past the one-byte replacement.
        for (auto at = result.find(apostrophe); at != std::string::npos; at = result.find(apostrophe, at + 1))
            result.replace(at, apostrophe.size(), "'");
    }
    return result;
}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = unicode::graphemeClusters(text);
    std::vector<std::string> tokens;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::exchange(current, {}));
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& character = characters[i];
        // An apostrophe stays in a word before a letter or number ("don't") and starts a
        // known leading-apostrophe word ("'tis").
        const bool apostropheInWord =
            character == "'" && (current.empty() ? startsKnownLeadingApostropheWord(characters, i)
                                                 : i + 1 < characters.size() && isLetterOrNumber(characters[i + 1]));
        // A hyphen always joins, so "well-known" stays one token for the compound rules. "--" also
        // becomes one token, which phonemize skips unless a lexicon lists it.
        if (isLetterOrNumber(character) || character == "-" || apostropheInWord) {
            current += character;
        } else if (isWhitespace(character)) {
            flush();
        } else {
            // The pending word goes out before the mark, so the tokens keep the order of the text.
            flush();
            tokens.push_back(character);
        }
    }
    flush();
    return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    // Drops hyphens and other marks but keeps apostrophes and combining accents: "Co-Op" becomes
    // "coop", "Don't" becomes "don't", and a word made only of hyphens becomes empty.
    std::string key;
    const auto lowered = unicode::lowercased(word);
    std::size_t offset = 0;
    while (offset < lowered.size()) {
        const auto start = offset;
        const auto scalar = unicode::nextCodePoint(lowered, offset);
        if (scalar == U'\'' || unicode::isLetter(scalar) || unicode::isMark(scalar) || unicode::isDecimalDigit(scalar))
            key.append(lowered, start, offset - start);
    }
    return key;
}

bool KokoroAneEnglishPhonemizer::startsKnownLeadingApostropheWord(const std::vector<std::string>& characters,
                                                                  std::size_t index) {
    if (index + 1 >= characters.size() || !isLetter(characters[index + 1])) return false;
    std::string candidate = "'";
    // Only the run of letters after the apostrophe is compared. "'Twas" matches once lowered,
    // while "'tisn't" yields "'tisn" and does not, so its first apostrophe becomes a token of its
    // own.
    for (auto i = index + 1; i < characters.size() && isLetter(characters[i]); ++i)
        candidate += characters[i];
    const auto lowered = unicode::lowercased(candidate);
    return std::find(leadingApostropheWords.begin(), leadingApostropheWords.end(), lowered) !=
           leadingApostropheWords.end();
}

// An entry for the full form wins over one for a stem. If only "boss" is listed, "boss's's" loses
// two endings, and both are put back in turn: the final s calls for "ᵻz", whose z calls for
// another "ᵻz".
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Call& call) const {
    // "'s" endings are read off one at a time until what is left resolves without the fallback,
    // then put back on; a loop, so a long chain costs no stack, and bounded, so it costs at most
    // a few look-ups of the word.
    std::string stem = word;
    for (std::size_t endings = 0;; ++endings) {
        // In the first round the fallback may serve the pieces of a compound. Stems must resolve
        // without it, so that an unknown possessive reaches the fallback whole, further down.
        if (auto phonemes = resolveAsWritten(stem, allowFallback && endings == 0, call)) {
            // An empty pronunciation has no last sound to choose an ending by, so the search stops
            // and the full word goes to the fallback.
            if (endings > 0 && phonemes->empty()) break;
            for (std::size_t i = 0; i < endings; ++i)
                phonemes = withPossessiveSuffix(*phonemes);
            return phonemes;
        }
        if (endings == maxPossessiveEndings) break;
        auto shorter = possessiveStem(stem, unicode::lowercased(stem), 2);
        if (!shorter) break;
        stem = std::move(*shorter);
    }
    // Made from the full word, not the shortened stem, so the fallback receives the "'s" as well.
    // A key left empty has nothing to pronounce.
    const auto key = normalizeKey(word);
    if (!allowFallback || key.empty()) return std::nullopt;

    std::optional<std::vector<std::string>> tokens;
    try {
        tokens = call.fallback(key, call.token);
    } catch (const std::exception& error) {
        phonemizerLogger().warning("G2P failed on word '" + key + "': " + error.what());
        // An exception ends the whole phonemize call, whereas a null or empty answer below skips
        // only this word.
        throw;
    }
    if (tokens && !tokens->empty()) return concatenated(*tokens);
    phonemizerLogger().warning("G2P returned nil for word '" + key + "' — skipping");
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveAsWritten(const std::string& word, bool allowFallback,
                                                                        const Call& call) const {
    // Comes first so that a custom entry overrides each later source, the letter-name overrides
    // included.
    if (auto custom = customEntry(word)) return custom;
    // Must precede the table look-up, which also tries lower case: "IT" would otherwise match an
    // entry for "it" and be spoken as that word.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        phonemizerLogger().warning(
            "Letter-name override '" + word +
            "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }
    if (auto found = lookupMisakiWord(word)) return found;
    // Runs only after the tables found nothing, so a listed pronunciation beats spelling the
    // letters out.
    if (isInitialism(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    }
    if (word.find('-') == std::string::npos) return std::nullopt;
    // Tried before splitting, so "mother-in-law's" can use an entry for "mother-in-law" rather
    // than three separate pieces.
    if (auto possessive = resolveWholeCompoundPossessive(word, unicode::lowercased(word))) return possessive;
    return resolveHyphenatedCompound(word, allowFallback, call);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Call& call) const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are skipped, so "a--b" gives "a" and "b". After the last piece, start becomes
    // size + 1, which ends the loop.
    while (start <= word.size()) {
        const auto end = std::min(word.find('-', start), word.size());
        if (end > start) pieces.push_back(word.substr(start, end - start));
        start = end + 1;
    }
    // A word such as "-foo" has only one piece and is no compound; resolveWord carries on with it.
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> phonemes;
    for (const auto& piece : pieces) {
        auto resolved = resolveWord(piece, allowFallback, call);
        // One piece without phonemes rejects the whole compound, so a word is never spoken with a
        // part missing.
        if (!resolved || resolved->empty()) return std::nullopt;
        phonemes.push_back(std::move(*resolved));
    }
    return joined(phonemes, " ");
}

std::optional<std::string>
KokoroAneEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word, const std::string& lowered) const {
    if (word.find('-') == std::string::npos) return std::nullopt;
    const auto stem = possessiveStem(word, lowered, 0);
    if (!stem) return std::nullopt;
    // The stem is looked up in one piece, custom lexicon first, and is not split here; without an
    // entry the caller moves on to the pieces.
    auto phonemes = customEntry(*stem);
    if (!phonemes) phonemes = lookupMisakiWord(*stem);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveSuffix(*phonemes);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::customEntry(const std::string& word) const {
    if (customLexicon_.empty()) return std::nullopt;
    // The spelling as written is tried before the normalized key. An entry keyed "foo" therefore
    // serves "Foo" and "FOO" too, while one keyed "Foo" serves only that spelling.
    for (const auto& key : {word, normalizeKey(word)}) {
        if (const auto found = customLexicon_.find(key); found != customLexicon_.end()) return found->second;
    }
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const auto key = normalizeKey(word);
    // The order decides which entry wins: case-sensitive before lower case, and within each table
    // the fuller spelling before the key. "Co-Op" is tried as "Co-Op" and "coop" in the first
    // table, then as "co-op" and "coop" in the second.
    const std::pair<const Table*, std::string> lookups[] = {{&caseSensitiveWordToPhonemes_, word},
                                                            {&caseSensitiveWordToPhonemes_, key},
                                                            {&wordToPhonemes_, unicode::lowercased(word)},
                                                            {&wordToPhonemes_, key}};
    for (const auto& [table, name] : lookups) {
        const auto found = table->find(name);
        if (found == table->end()) continue;
        // An entry without phonemes ends the search, even if a later look-up would have found
        // some.
        if (found->second.empty()) return std::nullopt;
        return concatenated(found->second);
    }
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const auto letters = unicode::graphemeClusters(word);
    if (letters.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& letter : letters) {
        // Letter names are the case-sensitive table's entries for single letters, so "FBI" needs
        // "F", "B" and "I". If one is missing or empty the whole spelling is given up, and the
        // caller tries its next source.
        const auto found = caseSensitiveWordToPhonemes_.find(letter);
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        names.push_back(concatenated(found->second));
    }
    return joined(names, " ");
}

} // namespace norvox

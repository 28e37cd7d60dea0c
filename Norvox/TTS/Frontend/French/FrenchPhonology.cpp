/*
 * Turns French text into a phoneme string by rules laid over a pronunciation lookup that the
 * caller supplies. The text is normalised and cut into tokens, and each token or fixed phrase
 * becomes an item with its phonemes, its spelling and whether it refuses liaison. A pass over
 * neighbouring items then adds linking consonants, and the items are joined with spaces. Liaison
 * has to wait until the items exist, because it depends on how the next one begins. The rule
 * tables are constant, so the functions share no mutable state of their own.
 */
#include "Norvox/TTS/Frontend/French/FrenchPhonology.hpp"

#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace norvox::FrenchPhonology {
namespace {

namespace unicode = platform::unicode;
using platform::Regex;
using Scalars = std::vector<char32_t>;
using WordSet = std::unordered_set<std::string>;
using WordMap = std::unordered_map<std::string, std::string>;

constexpr char32_t primaryMark = U'ˈ';
constexpr char32_t secondaryMark = U'ˌ';
constexpr char32_t lengthMark = U'ː';
constexpr char32_t nasalTilde = U'\u0303';

// A nasal vowel is one of these followed by the combining tilde, which is in neither set; tests
// for nasality therefore look at the scalar after the vowel.
constexpr std::u32string_view vowels = U"aeiouyøœɛɔɑəɜ";
constexpr std::u32string_view consonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
// Scalars that can come second in a cluster opening a syllable, so a consonant before one of them
// does not close the preceding syllable.
constexpr std::u32string_view onsetSeconds = U"ʁlj";

bool isIn(std::u32string_view set, char32_t scalar) { return set.find(scalar) != std::u32string_view::npos; }
bool isVowel(char32_t scalar) { return isIn(vowels, scalar); }
bool isConsonant(char32_t scalar) { return isIn(consonants, scalar); }
bool isStressMark(char32_t scalar) { return scalar == primaryMark || scalar == secondaryMark; }

struct Phrase {
    std::vector<std::string> words;
    std::string phonemes;
};

struct Tables {
    // Words must be in lower case, since they are compared with lowercased tokens. The phonemes
    // are used as written, without a lookup, stress placement or mapToEspeak.
    std::vector<Phrase> phrases{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                {{"parce", "que"}, "paʁskˌə"},
                                {{"est-ce", "que"}, "ɛs kə"},
                                {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                {{"etc"}, "ɛtseteʁˈa"}};
    // These win over the lexicon and are treated as plain IPA, so they still pass through
    // mapToEspeak and get their stress from the word's role.
    WordMap citationOverrides{{"est", "ɛ"},   {"plus", "ply"}, {"tous", "tu"}, {"un", "œ̃"},  {"six", "sis"},
                              {"dix", "dis"}, {"fils", "fis"}, {"y", "i"},     {"os", "ɔs"}, {"ai", "e"},
                              {"es", "ɛ"},    {"as", "a"},     {"eu", "y"},    {"eus", "y"}, {"eut", "y"},
                              {"août", "ut"}, {"ces", "se"},   {"pays", "pɛi"}};
    // Keys are the spelling before the apostrophe, without it.
    WordMap elisionPrefixes{{"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"},
                            {"qu", "k"},       {"l", "l"},          {"d", "d"},          {"j", "ʒ"},
                            {"m", "m"},        {"n", "n"},          {"s", "s"},          {"t", "t"},
                            {"c", "s"}};
    WordMap letterNames{{"a", "a"},     {"b", "be"}, {"c", "se"}, {"d", "de"}, {"e", "ə"},       {"f", "ɛf"},
                        {"g", "ʒe"},    {"h", "aʃ"}, {"i", "i"},  {"j", "ʒi"}, {"k", "ka"},      {"l", "ɛl"},
                        {"m", "ɛm"},    {"n", "ɛn"}, {"o", "o"},  {"p", "pe"}, {"q", "ky"},      {"r", "ɛʁ"},
                        {"s", "ɛs"},    {"t", "te"}, {"u", "y"},  {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"},
                        {"y", "iɡʁɛk"}, {"z", "zɛd"}};
    WordMap reducedClitics{{"je", "ʒ"}, {"ce", "s"}};
    // Applies to the parts after the first in a hyphenated word; a word standing alone takes its
    // stress from unstressedWords and secondaryWords. That is why "lui" is unstressed here and
    // secondary there.
    WordSet unstressedClitics{"il", "ils", "on", "vous", "nous", "tu", "le", "la", "les", "en", "y", "lui", "leur"};
    WordSet secondaryWords{"avec",    "aussi",     "plusieurs", "cela",    "ainsi",     "beaucoup", "après",
                           "plupart", "quelques",  "encore",    "soit",    "assez",     "parmi",    "toujours",
                           "afin",    "presque",   "alors",     "avant",   "mieux",     "durant",   "tandis",
                           "rien",    "depuis",    "comment",   "quelque", "néanmoins", "jamais",   "loin",
                           "autour",  "toutefois", "lorsque",   "puisque", "lui"};
    WordSet unstressedWords{
        "de",    "les",    "la",     "et",     "le",    "des",    "à",      "un",   "est", "du",     "en",     "une",
        "que",   "qui",    "a",      "il",     "pour",  "dans",   "plus",   "sur",  "au",  "ce",     "ou",     "se",
        "qu",    "leur",   "aux",    "par",    "comme", "mais",   "autres", "vous", "ne",  "tout",   "y",      "ils",
        "on",    "leurs",  "peu",    "tous",   "son",   "elle",   "cette",  "car",  "ces", "sa",     "autre",  "elles",
        "toute", "ses",    "chaque", "sans",   "sous",  "nous",   "entre",  "très", "nos", "dont",   "où",     "vos",
        "tel",   "quand",  "lors",   "vers",   "eu",    "toutes", "tels",   "près", "non", "celles", "furent", "me",
        "ceux",  "notre",  "quel",   "cet",    "telle", "quelle", "je",     "ni",   "mes", "chez",   "ça",     "quant",
        "dès",   "votre",  "faut",   "sommes", "l",     "d",      "j",      "m",    "n",   "s",      "t",      "c",
        "jusqu", "lorsqu", "puisqu", "te",     "tu",    "mon",    "ma",     "ton",  "ta",  "pas",    "contre"};
    WordSet sLiaisonWords{"plus",  "nous", "vous",   "sous",  "dans",     "pas",   "mais", "très", "jamais", "trois",
                          "moins", "puis", "depuis", "alors", "toujours", "après", "dès",  "chez", "assez"};
    WordSet tLiaisonWords{"tout", "sont",  "ont",    "fait",  "peut",  "doit",    "vont",   "font",
                          "dont", "quand", "grand",  "petit", "avant", "pendant", "devant", "était",
                          "est",  "soit",  "furent", "sept",  "huit",  "vingt",   "fort",   "trop"};
    WordSet nasalLiaisonWords{"en",    "on",   "un",  "bien",    "son",   "mon", "ton",
                              "aucun", "rien", "bon", "certain", "plein", "lun"};
    WordSet voicedFinalS{"six", "dix"};
    // Opening marks count as well, so a function word before "(" or "“" is stressed like one
    // before a comma.
    WordSet pauseMarks{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};

    Regex bBeforeVoiceless{"b[tsc]"};
    Regex pBeforeVoiceless{"p(?=[tsk])"};
    Regex eBeforeDouble{"e(ll|ss|tt|nn|mm|rr)"};
    Regex oBeforeDouble{"o(mm|nn|pp|ll|tt|rr|ff|cc)"};
    Regex innerPalatalNasal{"ɲ(?!$)"};
    Regex finalPalatalNasal{"(?<=[aeɛ])ɲ$"};
    Regex glideAfterCluster{"(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])"};
    Regex circumflexLength{"[ôû][^aeiouyéèêàâîôû]*e?s?$"};
    Regex unlinkedS{"(is|us|és)$"};
    Regex linkedT{"(ait|aient|eut|ont)$"};
};

// Built on the first call; the language guarantees a single construction even when first calls
// overlap.
const Tables& tables() {
    static const Tables constant;
    return constant;
}

Scalars scalarsOf(std::string_view text) { return unicode::codePoints(text); }
std::string textOf(const Scalars& scalars) { return unicode::fromCodePoints(scalars); }

// Searches anywhere in the text, so a pattern meant for the end of a word carries its own "$".
bool matches(const Regex& pattern, std::string_view text) { return pattern.firstMatch(text).has_value(); }

// Every match of `pattern` replaced by `replacement`, or only the first.
std::string replacing(const Regex& pattern, std::string_view text, std::string_view replacement, bool firstOnly) {
    auto found = pattern.allMatches(text);
    if (firstOnly && found.size() > 1) found.erase(found.begin() + 1, found.end());
    std::string result(text);
    // Works from the last match to the first, so a replacement of another length does not shift
    // the ranges still to be handled.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const auto range = it->range();
        result.replace(range.begin, range.end - range.begin, replacement);
    }
    return result;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // Resumes after the inserted text, so a `to` that contains `from` is not replaced again.
    // `from` must not be empty, or the search would match without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The stressed vowel: the last vowel, or the one before a final-syllable schwa.
std::optional<std::size_t> lastVowelIndex(const Scalars& scalars) {
    for (std::size_t i = scalars.size(); i-- > 0;) {
        if (!isVowel(scalars[i])) continue;
        if (scalars[i] != U'ə') return i;
        for (std::size_t j = i; j-- > 0;) {
            if (isVowel(scalars[j])) return j;
        }
        // A schwa that is the sole vowel takes the stress itself: "ʒə" gives index 1.
        return i;
    }
    return std::nullopt;
}

// The mark goes directly before the stressed vowel, not before its syllable: "tabl" with primary
// stress becomes "tˈabl". Text without a vowel, such as an elided "l", comes back unchanged. Marks
// already present are not removed, so lexicon text is stripped first.
std::string addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    auto scalars = scalarsOf(phonemes);
    const auto vowel = lastVowelIndex(scalars);
    if (!vowel) return std::string(phonemes);
    scalars.insert(scalars.begin() + static_cast<std::ptrdiff_t>(*vowel),
                   stress == Stress::primary ? primaryMark : secondaryMark);
    return textOf(scalars);
}

std::string stripStress(std::string_view phonemes) {
    auto scalars = scalarsOf(phonemes);
    std::erase_if(scalars, isStressMark);
    return textOf(scalars);
}

// The first scalar that is not a stress mark decides, and the glides j and w count as vowels, so
// "wazo" allows liaison. Empty phonemes give false.
bool startsWithVowel(std::string_view phonemes) {
    for (const auto scalar : scalarsOf(phonemes)) {
        if (isStressMark(scalar)) continue;
        return isVowel(scalar) || scalar == U'j' || scalar == U'w';
    }
    return false;
}

std::vector<std::string> characters(std::string_view text) { return unicode::graphemeClusters(text); }

// True for an upper-case token of at most five characters without a vowel letter: "TGV" is
// spelled, while "ONU" is read as a word. A single letter needs a letter name, and "A" and "Y" are
// left out because they are French words too.
bool isSpelledAcronym(const std::string& token) {
    if (token != unicode::uppercased(token) || token == unicode::lowercased(token)) return false;
    const auto letters = characters(token);
    if (letters.size() == 1) {
        return tables().letterNames.contains(unicode::lowercased(token)) && token != "A" && token != "Y";
    }
    if (letters.size() > 5) return false;
    // Holds composed letters, which the tokens contain because phonemize applies NFC first.
    static const std::set<std::string, std::less<>> vowelLetters{"A", "E", "I", "O", "U", "Y", "À", "Â", "É",
                                                                 "È", "Ê", "Ë", "Î", "Ï", "Ô", "Û", "Ù", "Ü"};
    return std::ranges::none_of(letters, [](const std::string& letter) { return vowelLetters.contains(letter); });
}

// Expects a lowercased key; characters without a letter name are skipped. The last letter gets
// primary stress and the others secondary: "tgv" gives "tˌeʒˌevˈe".
std::string spell(std::string_view key) {
    std::vector<std::string> names;
    for (const auto& letter : characters(key)) {
        if (const auto found = tables().letterNames.find(letter); found != tables().letterNames.end()) {
            names.push_back(found->second);
        }
    }
    std::string spelled;
    for (std::size_t i = 0; i < names.size(); ++i)
        spelled += addStress(names[i], i + 1 == names.size() ? Stress::primary : Stress::secondary);
    return spelled;
}

struct WordResult {
    std::string phonemes;
    bool hAspire = false;
};

// A word the lookup lacks is read by its pieces between hyphens and apostrophes, and stress is
// placed once over the joined result. A missing word without separators gives empty phonemes,
// which join leaves out. The recursion is one level deep, as a piece holds no separator.
WordResult wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup) {
    const auto pronunciation = lookup(word);
    if (!pronunciation) {
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        std::size_t start = 0;
        // The bound includes word.size() and a failed search is clamped to it, so the last piece
        // is handled like the others and the loop then ends.
        while (start <= word.size()) {
            const auto end = std::min(word.find_first_of("-'", start), word.size());
            if (end > start) joined += wordPhonemes(word.substr(start, end - start), Stress::none, lookup).phonemes;
            start = end + 1;
        }
        return {addStress(joined, stress), false};
    }
    // A leading "ʼ" marks an aspirated h. It is read from the raw text because mapToEspeak removes
    // it.
    if (pronunciation->source == Pronunciation::Source::ipa) {
        return {addStress(mapToEspeak(pronunciation->text, word), stress), pronunciation->text.starts_with("ʼ")};
    }
    // The lexicon's own primary mark is kept when primary stress is wanted; otherwise its marks
    // are dropped and the stress is placed anew.
    if (stress == Stress::primary && pronunciation->text.find("ˈ") != std::string::npos) {
        return {pronunciation->text, pronunciation->hAspire};
    }
    return {addStress(stripStress(pronunciation->text), stress), pronunciation->hAspire};
}

std::vector<std::string> splitDropEmpty(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A hyphenated word with primary stress: each part stressed by its role, liaison inside.
WordResult compoundPhonemes(const std::string& word, const Lookup& lookup) {
    const auto& t = tables();
    const auto parts = splitDropEmpty(word, '-');
    // Stays parallel to `parts`, since the liaison loop below pairs a part's spelling with its
    // phonemes by index.
    std::vector<WordResult> results;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (i == 0) {
            results.push_back(
                wordPhonemes(part, t.unstressedWords.contains(part) ? Stress::none : Stress::primary, lookup));
        } else if (part == "t") {
            results.push_back({"t", false}); // the euphonic t of "a-t-il"
        } else if (const auto reduced = t.reducedClitics.find(part); reduced != t.reducedClitics.end()) {
            // The clitic loses its vowel: "est-ce" becomes "ɛ" plus "s", so "ɛs".
            results.push_back({reduced->second, false});
        } else {
            const auto stress = t.unstressedClitics.contains(part) ? Stress::none
                                : (part == "moi" || part == "toi") ? Stress::secondary
                                                                   : Stress::primary;
            results.push_back(wordPhonemes(part, stress, lookup));
        }
    }
    WordResult compound;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // With "alˈe" from the lookup for "allez", "allez-y" gets its z here and reads "alˈezi".
        if (i + 1 < results.size() && !results[i + 1].hAspire && startsWithVowel(results[i + 1].phonemes)) {
            results[i].phonemes = applyLiaison(parts[i], results[i].phonemes);
        }
        compound.phonemes += results[i].phonemes;
    }
    // The word before the compound meets its first part, so that part alone decides whether
    // liaison is refused.
    compound.hAspire = !results.empty() && results.front().hAspire;
    return compound;
}

// The first phrase whose words stand, as words, from token `at` on; its word count or 0.
const Phrase* matchPhrase(const std::vector<Token>& tokens, std::size_t at) {
    for (const auto& phrase : tables().phrases) {
        // Skips a phrase longer than the tokens left, which keeps tokens[at + k] in range.
        if (at + phrase.words.size() > tokens.size()) continue;
        bool equal = true;
        for (std::size_t k = 0; k < phrase.words.size() && equal; ++k) {
            const auto& token = tokens[at + k];
            equal = token.isWord && unicode::lowercased(token.text) == phrase.words[k];
        }
        if (equal) return &phrase;
    }
    return nullptr;
}

// Makes the item for one word token in a fixed order: acronym, elided prefix, stress from the
// word's role, phonemes. It takes the token list and index rather than the token because stress
// depends on what follows.
Item wordItem(const std::vector<Token>& tokens, std::size_t i, const LexiconEntryTest& isLexiconEntry,
              const Lookup& lookup) {
    const auto& t = tables();
    const auto& token = tokens[i];
    auto key = unicode::lowercased(token.text);
    const bool endsWithApostrophe = key.ends_with('\'');
    while (key.ends_with('\''))
        key.pop_back();
    if (isSpelledAcronym(token.text)) return {true, spell(key), key, false, token.spaceBefore};

    std::optional<std::string> prefix;
    std::string remaining = key;
    // Covers a prefix cut off from its word, as in "jusqu' ici". Nothing remains to look up, and
    // the item's empty spelling keeps applyLiaison from changing it.
    if (const auto whole = t.elisionPrefixes.find(key); endsWithApostrophe && whole != t.elisionPrefixes.end()) {
        prefix = whole->second;
        remaining.clear();
    } else if (const auto apostrophe = key.find('\''); apostrophe != std::string::npos && !isLexiconEntry(key)) {
        if (const auto found = t.elisionPrefixes.find(key.substr(0, apostrophe)); found != t.elisionPrefixes.end()) {
            prefix = found->second;
            remaining = key.substr(apostrophe + 1);
        }
    }
    // The spelling that decides stress and, later, liaison. It may be shorter than what is looked
    // up: if "c'est" is a lexicon entry it is pronounced whole, yet its stress key is "est", an
    // unstressed word.
    auto stressKey = remaining;
    if (const auto apostrophe = remaining.find('\'');
        apostrophe != std::string::npos && t.elisionPrefixes.contains(remaining.substr(0, apostrophe))) {
        stressKey = remaining.substr(apostrophe + 1);
    }
    auto stress = t.unstressedWords.contains(stressKey)  ? Stress::none
                  : t.secondaryWords.contains(stressKey) ? Stress::secondary
                                                         : Stress::primary;
    if (stress != Stress::primary && (i + 1 == tokens.size() || t.pauseMarks.contains(tokens[i + 1].text))) {
        stress = Stress::primary; // a function word before a pause or at the end is stressed
    }

    WordResult result;
    if (remaining.empty()) {
        // only the elided prefix sounds
    } else if (remaining.find('-') != std::string::npos && stress == Stress::primary) {
        // Read part by part, so a lexicon entry for the whole hyphenated word is not consulted.
        result = compoundPhonemes(remaining, lookup);
    } else {
        result = wordPhonemes(remaining, stress, lookup);
    }
    // The empty spelling keeps the spelling-based rules out, leaving the symbol changes: "pɥisk"
    // becomes "pyisk".
    if (prefix) result.phonemes = mapToEspeak(*prefix, "") + result.phonemes;
    return {true, result.phonemes, stressKey, result.hAspire, token.spaceBefore};
}

} // namespace

// Tries the overrides with the spelling as given, then the case-sensitive entries, then the
// lower-case ones. The aspirated-h list is keyed in lower case and applies to both kinds of
// lexicon entry, but not to overrides.
std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon) {
    if (const auto found = tables().citationOverrides.find(word); found != tables().citationOverrides.end()) {
        return Pronunciation{Pronunciation::Source::ipa, found->second, false};
    }
    const auto lower = unicode::lowercased(word);
    const auto hAspire = lexicon.hAspireWords.contains(lower);
    if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end()) {
        return Pronunciation{Pronunciation::Source::lexicon, found->second, hAspire};
    }
    if (const auto found = lexicon.lower.find(lower); found != lexicon.lower.end()) {
        return Pronunciation{Pronunciation::Source::lexicon, found->second, hAspire};
    }
    return std::nullopt;
}

// Cuts text into words and single other characters, noting on each token whether white space came
// before it. In "ami, 3 fois" the digit is dropped, and "fois" still records the space.
std::vector<Token> tokenize(std::string_view text) {
    const auto clusters = characters(text);
    // The first scalar classifies the whole cluster, so a combining mark stays with its letter.
    const auto firstScalar = [&](std::size_t i) {
        std::size_t offset = 0;
        return unicode::nextCodePoint(clusters[i], offset);
    };
    const auto isLetterAt = [&](std::size_t i) { return i < clusters.size() && unicode::isLetter(firstScalar(i)); };
    std::vector<Token> tokens;
    bool pendingSpace = false;
    for (std::size_t i = 0; i < clusters.size();) {
        const auto scalar = firstScalar(i);
        if (unicode::isWhiteSpace(scalar)) {
            pendingSpace = true;
            ++i;
        } else if (unicode::isLetter(scalar)) {
            std::string word;
            while (i < clusters.size()) {
                // An apostrophe or hyphen belongs to the word when a letter follows; a trailing
                // hyphen becomes a token of its own.
                const bool joiner = (clusters[i] == "'" || clusters[i] == "-") && isLetterAt(i + 1);
                if (!isLetterAt(i) && !joiner) break;
                word += clusters[i++];
            }
            if (i < clusters.size() && clusters[i] == "'") word += clusters[i++]; // "jusqu'" before a blank
            tokens.push_back({std::move(word), true, pendingSpace});
            pendingSpace = false;
        } else if (unicode::hasNumericType(scalar) || clusters[i] == "_") {
            ++i; // numbers are written out before this step
        } else {
            tokens.push_back({clusters[i++], false, pendingSpace});
            pendingSpace = false;
        }
    }
    return tokens;
}

std::string phonemize(std::string_view text, const LexiconEntryTest& isLexiconEntry, const Lookup& lookup) {
    // Composes accents and unifies apostrophes and quotes first, because tables and tokenizer
    // compare exact characters.
    auto normalized = unicode::nfc(text);
    replaceAll(normalized, "’", "'");
    replaceAll(normalized, "«", "“");
    replaceAll(normalized, "»", "”");
    const auto tokens = tokenize(normalized);

    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size();) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({false, token.text, {}, false, token.spaceBefore});
            ++i;
        } else if (const auto* phrase = matchPhrase(tokens, i)) {
            // The phrase takes the spelling of its last word, the one a following vowel would link
            // to.
            items.push_back({true, phrase->phonemes, unicode::lowercased(tokens[i + phrase->words.size() - 1].text),
                             false, token.spaceBefore});
            i += phrase->words.size();
        } else {
            items.push_back(wordItem(tokens, i, isLexiconEntry, lookup));
            ++i;
        }
    }
    // Liaison joins direct neighbours, so punctuation between two words prevents it, as does a
    // word without phonemes. With "le" and "amˈi" from the lookup, "les amis" gives "lez amˈi".
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        const auto& next = items[i + 1];
        if (items[i].isWord && next.isWord && !next.hAspire && startsWithVowel(next.phonemes)) {
            auto word = items[i].word;
            std::erase(word, '\'');
            items[i].phonemes = applyLiaison(word, items[i].phonemes);
        }
    }
    return join(items);
}

// Adapts IPA to the symbols and vowel choices used here, guided by the spelling in `word`, which
// is expected in lower case. The steps build on each other: symbols are unified first because the
// consonant set knows "ɡ" but not "g", and vowel quality is settled before schwas are deleted.
std::string mapToEspeak(std::string_view ipa, std::string_view word) {
    const auto& t = tables();
    std::string p(ipa);
    replaceAll(p, "g", "ɡ");
    replaceAll(p, "ɥ", "y");
    replaceAll(p, "ʼ", "");
    replaceAll(p, "‿", "");
    // Restores the written b: "absent" given as "apsɑ̃" becomes "absɑ̃". The first match alone
    // changes, so a later p is kept.
    if (matches(t.bBeforeVoiceless, word)) p = replacing(t.pBeforeVoiceless, p, "b", true);

    auto scalars = scalarsOf(p);
    const auto spelling = scalarsOf(word);
    // Schwa insertion: "petit" given as "pti" becomes "pəti".
    if (spelling.size() >= 4 && spelling[1] == U'e' && !isIn(U"aeiouy", spelling[0]) &&
        !isIn(U"aeiouysx", spelling[2]) && spelling[2] != spelling[3] && scalars.size() >= 2 &&
        isConsonant(scalars[0]) && isConsonant(scalars[1]) && !isIn(onsetSeconds, scalars[1])) {
        // A second consonant that can follow in an onset blocks this: "pelouse" given as "pluz"
        // stays as it is.
        scalars.insert(scalars.begin() + 1, U'ə');
    }
    p = textOf(scalars);
    // Open "e" before a double consonant of the spelling.
    for (const auto& match : t.eBeforeDouble.allMatches(word)) {
        // The doubled letter names the sound to look for, with "rr" standing for "ʁ": "terrain"
        // given as "teʁɛ̃" becomes "tɛʁɛ̃".
        const auto pair = match.group(1)->of(word);
        const std::string consonant = pair == "rr" ? "ʁ" : std::string(1, pair.front());
        if (const auto at = p.find("e" + consonant); at != std::string::npos) p.replace(at, 1, "ɛ");
    }
    scalars = scalarsOf(p);
    // Closed and open "ø"/"œ" and "o"/"ɔ" by their place before the stressed vowel.
    const auto stressed = lastVowelIndex(scalars);
    const bool oDouble = matches(t.oBeforeDouble, word);
    const bool spelledWithOe = word.find("œ") != std::string_view::npos;
    // Reads past the end yield a NUL, which is in none of the sets, so the look-ahead needs no
    // bounds checks.
    const auto at = [&](std::size_t i) { return i < scalars.size() ? scalars[i] : U'\0'; };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const bool beforeStress = stressed && i < *stressed;
        if (scalars[i] == U'œ' && at(i + 1) != nasalTilde) {
            // Before the stressed vowel "œ" always closes; elsewhere it does so before v, p, t or
            // b unless the word is written with "œ". Thus "peuvent" turns from "pœv" into "pøv".
            if (beforeStress || (isIn(U"vptb", at(i + 1)) && !spelledWithOe)) scalars[i] = U'ø';
        } else if (scalars[i] == U'ɔ' && at(i + 1) != nasalTilde && beforeStress) {
            // "ɔ" closes in an open syllable before the stress: "joli" goes from "ʒɔli" to "ʒoli".
            // In "porter", "pɔʁte" keeps it, because ʁ and t close the syllable; a doubled
            // consonant in the spelling, as in "donner", keeps it too.
            const bool closedSyllable =
                isConsonant(at(i + 1)) && isConsonant(at(i + 2)) && !isIn(onsetSeconds, at(i + 2));
            if (!closedSyllable && !oDouble) scalars[i] = U'o';
        }
    }
    // Schwa deletion: V C ə C V becomes V C C V.
    if (scalars.size() > 4) {
        // "samədi" becomes "samdi". Of two schwas in neighbouring syllables the second survives,
        // since deleting the first leaves a consonant two places before it. `stressed` is an index
        // from before this loop and must not be used after it.
        for (std::size_t i = 2; i + 2 < scalars.size(); ++i) {
            if (scalars[i] == U'ə' && isVowel(scalars[i - 2]) && isConsonant(scalars[i - 1]) &&
                isConsonant(scalars[i + 1]) && isVowel(scalars[i + 2])) {
                scalars.erase(scalars.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    p = textOf(scalars);
    // Done after the scalar rules, which count "ɲ" as a single consonant. At the end of a word it
    // is split after a, e or ɛ, while "liɲ" keeps it.
    p = replacing(t.innerPalatalNasal, p, "nj", false);
    p = replacing(t.finalPalatalNasal, p, "nj", false);
    // Drops the glide after a consonant plus l or ʁ: "pʁije" becomes "pʁie".
    p = replacing(t.glideAfterCluster, p, "i", false);
    // Lengthens a final o or y sound spelled with a circumflex: "côte" goes from "kot" to "koːt".
    if (matches(t.circumflexLength, word)) {
        scalars = scalarsOf(p);
        if (const auto vowel = lastVowelIndex(scalars); vowel && (scalars[*vowel] == U'o' || scalars[*vowel] == U'y')) {
            scalars.insert(scalars.begin() + static_cast<std::ptrdiff_t>(*vowel) + 1, lengthMark);
            p = textOf(scalars);
        }
    }
    return p;
}

// Returns the phonemes as they sound before a vowel, chosen by the last letter of the spelling and
// the last sound. Callers check beforehand that the next word begins with a vowel and has no
// aspirated h.
std::string applyLiaison(std::string_view word, std::string_view phonemes) {
    const auto& t = tables();
    auto scalars = scalarsOf(phonemes);
    const auto last = std::find_if(scalars.rbegin(), scalars.rend(), [](char32_t s) { return !isStressMark(s); });
    if (word.empty() || last == scalars.rend()) return std::string(phonemes);
    const auto l = *last;
    const std::string w(word);
    const auto replaceLast = [&](char32_t scalar) {
        scalars.back() = scalar;
        return textOf(scalars);
    };
    const auto append = [&](std::string_view consonant) { return std::string(phonemes) + std::string(consonant); };
    switch (w.back()) {
    case 's':
    case 'x':
    case 'z':
        // The s already sounds: "dix" turns "dis" into "diz", a word in "es" adds a z, and others
        // such as "fils" stay.
        if (l == U's' || l == U'z') {
            if (t.voicedFinalS.contains(w)) return replaceLast(U'z');
            return w.ends_with("es") ? append("z") : std::string(phonemes);
        }
        // The list comes before the ending test, because "nous" and "depuis" match unlinkedS and
        // would lose their z.
        if (t.sLiaisonWords.contains(w)) return append("z");
        return matches(t.unlinkedS, w) ? std::string(phonemes) : append("z");
    // The vowel keeps its nasality: "bɔ̃" becomes "bɔ̃n".
    case 'n': return t.nasalLiaisonWords.contains(w) && l == nasalTilde ? append("n") : std::string(phonemes);
    case 't':
    case 'd':
        // Catches verb plurals with a silent ending: "parlent" goes from "paʁl" to "paʁlt", while
        // "moment", ending in a nasal vowel, gets nothing.
        if (w.ends_with("ent") && isConsonant(l)) return append("t");
        if (l == U't' || l == U'd') return std::string(phonemes);
        // A written d links as t too: "grand" goes from "ɡʁɑ̃" to "ɡʁɑ̃t".
        return t.tLiaisonWords.contains(w) || matches(t.linkedT, w) ? append("t") : std::string(phonemes);
    case 'f': return w == "neuf" && l == U'f' ? replaceLast(U'v') : std::string(phonemes);
    case 'p': return (w == "trop" || w == "beaucoup") && l != U'p' ? append("p") : std::string(phonemes);
    default: return std::string(phonemes);
    }
}

std::string join(const std::vector<Item>& items) {
    std::string output;
    bool skippedSpace = false;
    bool lastWasWord = false;
    for (const auto& item : items) {
        if (item.phonemes.empty()) {
            // The space before a silent item is carried to the next one that sounds.
            skippedSpace = skippedSpace || item.spaceBefore;
            continue;
        }
        // Two words in a row are parted even without a blank in the text, as when the digits
        // between them were dropped; punctuation attaches directly unless a space preceded it.
        if (!output.empty() && (item.spaceBefore || skippedSpace || (item.isWord && lastWasWord))) output += ' ';
        output += item.phonemes;
        lastWasWord = item.isWord;
        skippedSpace = false;
    }
    return output;
}

} // namespace norvox::FrenchPhonology

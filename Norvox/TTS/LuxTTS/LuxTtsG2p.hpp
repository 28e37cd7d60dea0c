#pragma once

#include "Norvox/Foundation/ResourceBundle.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvox {

// The LuxTTS English grapheme-to-phoneme converter: a lexicon with position-dependent
// variants, multi-word phrases, homographs chosen by grammatical expectation, pause points and
// linking, and fallbacks for unknown words (known stems, initialisms, camel case, spelled
// letters). Every pronunciation comes from two resource files: a raw-DEFLATE tab-separated
// lexicon and an aux JSON document.
// Thread safety: immutable once built; any number of threads may phonemize at once.
class LuxTtsG2p {
public:
    // One lexicon entry; every field is a pronunciation (IPA with "ˈ" and "ˌ").
    struct Row {
        std::string mid;                  // the default form (may be empty)
        std::optional<std::string> final; // at the end of a clause
        std::optional<std::string> unstr; // read unstressed
        std::optional<std::string> vowel; // before a word beginning with a vowel
        std::optional<std::string> pause; // before a pause or a break
        std::optional<std::string> start; // first word of a clause
        std::optional<std::string> rvar;  // before a word beginning with "ɹ"
    };

    // One multi-word phrase; each form a pronunciation of the whole phrase.
    struct PhraseEntry {
        std::optional<std::string> mid;      // default form
        std::optional<std::string> midcap;   // first word capitalised, not clause-initial
        std::optional<std::string> final;    // at the end of a clause
        std::optional<std::string> vowel;    // before a word beginning with a vowel
        std::optional<std::string> start;    // at the start of a clause
        std::optional<std::string> startcap; // at the start of a clause, first word capitalised
        std::optional<std::string> rvar;     // before a word beginning with "ɹ"
        bool atEndOnly = false;              // the start forms only match a whole clause
    };

    // One element of a clause.
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::vector<std::string> parts; // word and literal: one text; hyph: the compound's parts

        static Item word(std::string text) { return {Kind::word, {std::move(text)}}; }
        static Item hyph(std::vector<std::string> parts) { return {Kind::hyph, std::move(parts)}; }
        static Item literal(std::string text) { return {Kind::literal, {std::move(text)}}; }
        const std::string& text() const { return parts.front(); }
        friend bool operator==(const Item&, const Item&) = default;
    };

    // A token of the text with its place, in Unicode scalars ([start, end)).
    struct RawToken {
        std::string text;
        std::size_t start = 0;
        std::size_t end = 0;
        friend bool operator==(const RawToken&, const RawToken&) = default;
    };

    static constexpr std::string_view lexiconResource = "luxtts_en_us_lexicon.tsv";
    static constexpr std::string_view lexiconExtension = "zz";
    static constexpr std::string_view auxResource = "luxtts_en_us_g2p_aux";
    static constexpr std::string_view auxExtension = "json";

    // Loads the two resources of `bundle`; LuxTtsError::tokenizerFailed "bundled G2P resources
    // missing" when either is not there.
    LuxTtsG2p(platform::files::FileSystem& files, const ResourceBundle& bundle);
    // Loads the lexicon, then the aux file. Its own faults are LuxTtsError::tokenizerFailed; a
    // file that cannot be read or an aux file that is not JSON fails with the PlatformError.
    LuxTtsG2p(platform::files::FileSystem& files, const std::filesystem::path& lexiconFile,
              const std::filesystem::path& auxFile);
    // Builds the tables from the inflated lexicon text and the aux JSON text.
    static LuxTtsG2p parse(std::string_view lexiconText, std::string_view auxText);

    // The row of `word` as written, else of its lower-case form (U+2019 read as "'").
    const Row* lookup(std::string_view word) const;

    // --- Words missing from the lexicon ---
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::string suffixS(std::string_view pronunciation);
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::vector<std::string> camelParts(std::string_view word);

    // --- One clause ---
    // One pronunciation per unit of the clause (possibly empty strings); `breakBefore` holds a
    // flag per item (a quotation mark or bracket stood before it).
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;
    std::string selectWord(std::string_view word, const std::optional<std::string>& flag, bool atEnd, bool atStart,
                           const std::optional<std::string>& nextFirstPhone, bool nextIsBreak, bool stressedAfter,
                           bool* tookUnstressed = nullptr) const;
    std::string selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag, bool atEnd,
                           bool atStart, const std::optional<std::string>& nextFirstPhone, bool nextIsBreak,
                           bool stressedAfter) const;
    // The first character of `text` that is not a stress mark; none when there is none.
    static std::optional<std::string> firstPhone(std::string_view text);

    // --- Whole texts ---
    // Normalises, then phonemizes.
    std::string phonemize(std::string_view text) const;
    // Phonemizes text that is already normalised.
    std::string phonemizeNormalized(std::string_view text) const;
    static std::vector<RawToken> rawTokens(std::string_view text);

    // The tables.
    std::size_t entryCount() const { return entries_.size(); }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    std::size_t maxPhraseLength() const { return maxPhraseLength_; }
    const std::unordered_map<std::string, std::map<std::string, std::string>>& homographs() const {
        return homographs_;
    }
    const std::unordered_set<std::string>& verbf() const { return verbf_; }
    const std::unordered_set<std::string>& verbsf() const { return verbsf_; }
    const std::unordered_set<std::string>& nounf() const { return nounf_; }
    const std::unordered_set<std::string>& pastf() const { return pastf_; }
    const std::unordered_set<std::string>& verbextend() const { return verbextend_; }
    const std::unordered_set<std::string>& pauseWords() const { return pauseWords_; }
    const std::unordered_set<std::string>& allcapsWords() const { return allcapsWords_; }
    const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

private:
    LuxTtsG2p() = default;
    void parseLexicon(std::string_view text);
    void parseAux(std::string_view text);
    std::string phraseForm(const PhraseEntry& entry, const std::vector<std::string>& words, bool atEnd, bool atStart,
                           const std::optional<std::string>& nextFirstPhone, bool nextIsBreak) const;
    std::string unstressedWithLinking(const Row& row, const std::optional<std::string>& nextFirstPhone) const;

    std::unordered_map<std::string, Row> entries_;
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::size_t maxPhraseLength_ = 1;
    std::unordered_map<std::string, std::map<std::string, std::string>> homographs_;
    std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;
};

} // namespace norvox

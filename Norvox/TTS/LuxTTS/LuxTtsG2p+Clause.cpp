// One clause: multi-word phrases, grammatical expectations and pause points (left to right),
// then the variant of every unit chosen by its right-hand neighbour (right to left).
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace norvox {
namespace {

enum class UnitKind { phrase, word, hyph, literal };

// A run of consecutive items pronounced together: start up to, not including, start + length. Only
// a phrase covers more than one item. phrase points into phrases_, so that map must not change
// while units are in use.
struct Unit {
    UnitKind kind = UnitKind::word;
    const LuxTtsG2p::PhraseEntry* phrase = nullptr; // the matched phrase of a phrase unit
    std::size_t start = 0;                          // its first item
    std::size_t length = 1;                         // items covered
    // Filled in pass 2 for word units; phrases, hyphenated items and literals keep it empty.
    std::optional<std::string> homographKey{};
    // Set in pass 2 on the unit after the pause; pass 3 passes it on to the left neighbour as
    // nextIsBreak.
    bool pauseBefore = false;
};

// The expectations a flag word sets for the words after it.
struct Counters {
    int expectVerb = 0;
    int expectVerbS = 0;
    int expectNoun = 0;
    int expectPast = 0;

    // The order of the tests is the precedence when several counters are open. expectVerbS applies
    // to words ending in "s"; other words fall through to the past and noun tests.
    std::optional<std::string> homographKey(std::string_view token) const {
        if (expectVerb > 0) return "verb";
        if (expectVerbS > 0 && platform::unicode::lowercased(token).ends_with('s')) return "verb";
        if (expectPast > 0) return "past";
        if (expectNoun > 0) return "noun";
        return std::nullopt;
    }

    void decrement() {
        for (auto* counter : {&expectVerb, &expectVerbS, &expectNoun, &expectPast}) {
            if (*counter > 0) --*counter;
        }
    }
};

// Checked before the "n't" rule in baseForm, which would cut these to "wo", "ca" and "sha".
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> contractionBase{{
    {"won't", "will"},
    {"can't", "can"},
    {"shan't", "shall"},
}};

// Reduces a contraction to the word that the flag sets are asked about: "don't" gives "do",
// "they'll" gives "will". Expects lower case and a plain apostrophe, as lowerWithApostrophe
// supplies; other words come back unchanged.
std::string baseForm(const std::string& w) {
    for (const auto& [contraction, base] : contractionBase) {
        if (contraction == w) return std::string(base);
    }
    if (w.ends_with("n't")) return w.substr(0, w.size() - 3);
    if (w.ends_with("'ll")) return "will";
    if (w.ends_with("'ve")) return "have";
    if (w.ends_with("'s")) return "is";
    return w;
}

// An index past the end counts as no break, so an empty or short vector is valid input.
bool breakAt(const std::vector<bool>& breakBefore, std::size_t index) {
    return index < breakBefore.size() && breakBefore[index];
}

// Runs before the neighbour's sound is known, so a mid, vowel or rvar form is enough at any
// position. A phrase with just a final form must end the clause; one with just start forms must
// open it, and also end it when atEndOnly is set.
bool acceptsPhrase(const LuxTtsG2p::PhraseEntry& entry, bool atEnd, bool initial) {
    if (entry.mid || entry.midcap || entry.vowel || entry.rvar) return true;
    if (entry.final && atEnd) return true;
    return (entry.start || entry.startcap) && initial && (atEnd || !entry.atEndOnly);
}

} // namespace

// Returns one string per unit in reading order, so a matched phrase yields a single entry for
// several items. Pass 3 goes backwards because a variant depends on the first phone of the unit to
// its right, which must be settled by then.
std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
    const auto n = items.size();
    std::vector<Unit> units;
    // Pass 1: units, the longest accepted phrase first.
    for (std::size_t i = 0; i < n;) {
        Unit unit{.start = i};
        if (items[i].kind == Item::Kind::hyph) unit.kind = UnitKind::hyph;
        if (items[i].kind == Item::Kind::literal) unit.kind = UnitKind::literal;
        if (unit.kind == UnitKind::word) {
            // Longest first, so a three-word phrase wins over a two-word phrase that begins it.
            // With 3 items left and a maximum of 5, lengths 3 and 2 are tried; a last single item
            // skips the loop.
            for (auto k = std::min(maxPhraseLength_, n - i); k >= 2; --k) {
                std::string key;
                bool fits = true;
                for (auto j = i; j < i + k && fits; ++j) {
                    // A phrase may not contain a non-word item or run across a break; a break
                    // before its first word does no harm.
                    fits = items[j].kind == Item::Kind::word && (j == i || !breakAt(breakBefore, j));
                    key += (j == i ? "" : " ") + platform::unicode::lowercased(items[j].text());
                }
                if (!fits) continue;
                const auto found = phrases_.find(key);
                if (found != phrases_.end() && acceptsPhrase(found->second, i + k == n, clauseInitial && i == 0)) {
                    unit.kind = UnitKind::phrase;
                    unit.phrase = &found->second;
                    unit.length = k;
                    break;
                }
            }
        }
        i += unit.length;
        units.push_back(unit);
    }

    // Pass 2: expectations and pause points.
    Counters counters;
    int wordCount = 0;
    for (auto& unit : units) {
        // Counts the items since the last break or chosen pause; a break in front of this unit
        // starts the count again.
        const int before = breakAt(breakBefore, unit.start) ? 0 : wordCount;
        wordCount = before;
        if (unit.kind == UnitKind::word) {
            const auto& word = items[unit.start].text();
            // Read before the word's own flags are applied below, so a word is influenced by its
            // predecessors and not by itself.
            unit.homographKey = counters.homographKey(word);
            // A pause word takes a pause after two or more items, unless it is the clause's last
            // item. It is not counted itself, so the next pause needs two further items.
            if (pauseWords_.contains(platform::unicode::lowercased(word)) && before >= 2 && unit.start + 1 != n) {
                unit.pauseBefore = true;
                wordCount = 0;
            }
        }
        // Words inside a phrase set and use up expectations too, so a flag word keeps its effect
        // when a phrase has absorbed it. Hyphenated items and literals leave the counters as they
        // are.
        for (auto index = unit.start; index < unit.start + unit.length; ++index) {
            if (items[index].kind != Item::Kind::word) continue;
            const auto& written = items[index].text();
            const auto w = LuxTtsCharacters::lowerWithApostrophe(written);
            // The pronoun "I" sets expectations; a lower-case "i" is some other token.
            const bool takesFlags = w != "i" || written == "I";
            const auto base = takesFlags ? baseForm(w) : w;
            if (takesFlags) {
                if (pastf_.contains(base)) {
                    counters.expectVerb = 0;
                    counters.expectNoun = 0;
                    counters.expectPast = 3;
                } else if (verbf_.contains(base)) {
                    // The flag word itself takes one step off at the end of the loop body, so 2
                    // reaches one following word, and the 3 for pastf_ reaches two.
                    counters.expectVerb = 2;
                    counters.expectVerbS = 0;
                    counters.expectNoun = 0;
                } else if (verbsf_.contains(base)) {
                    counters = Counters{.expectVerbS = 2};
                } else if (nounf_.contains(base)) {
                    counters = Counters{.expectNoun = 2};
                }
            }
            // Words in verbextend_ do not use up a step: with expectVerb at 1, such a word passes
            // and the one after it is still read as a verb.
            if (!verbextend_.contains(base)) counters.decrement();
        }
        if (!unit.pauseBefore) wordCount += static_cast<int>(unit.length);
    }

    // Pass 3: variants, right to left.
    std::vector<std::string> outputs(units.size());
    // Describes the unit to the right. It is empty for the last unit, and also when the
    // neighbour's output holds nothing but stress marks.
    std::optional<std::string> nextFirstPhone;
    bool nextIsBreak = false;
    // Once some output carries a primary stress, this stays true for the units further left, and
    // selectHyph then avoids the unstressed form.
    bool stressedAfter = false;
    bool stressSinceUnstressed = false;
    for (auto u = units.size(); u-- > 0;) {
        const auto& unit = units[u];
        // True for the unit that reaches the clause's last item; a trailing literal therefore
        // takes this position away from the word before it.
        const bool atEnd = unit.start + unit.length == n;
        const bool atStart = clauseInitial && unit.start == 0;
        bool tookUnstressed = false;
        std::string out;
        switch (unit.kind) {
        case UnitKind::literal: out = items[unit.start].text(); break;
        case UnitKind::word:
            out = selectWord(items[unit.start].text(), unit.homographKey, atEnd, atStart, nextFirstPhone, nextIsBreak,
                             stressSinceUnstressed, &tookUnstressed);
            break;
        case UnitKind::hyph:
            out = selectHyph(items[unit.start].parts, unit.homographKey, atEnd, atStart, nextFirstPhone, nextIsBreak,
                             stressedAfter);
            break;
        case UnitKind::phrase: {
            std::vector<std::string> words;
            for (auto index = unit.start; index < unit.start + unit.length; ++index)
                words.push_back(items[index].text());
            out = phraseForm(*unit.phrase, words, atEnd, atStart, nextFirstPhone, nextIsBreak);
            break;
        }
        }
        const bool stressed = out.find(LuxTtsCharacters::primaryStress) != std::string::npos;
        const bool stressedBefore = stressedAfter;
        stressedAfter = stressedAfter || stressed;
        if (tookUnstressed) {
            stressSinceUnstressed = stressed;
        } else if (unit.kind == UnitKind::hyph) {
            stressSinceUnstressed = stressedBefore || stressed;
        } else {
            stressSinceUnstressed = stressSinceUnstressed || stressed;
        }
        // Must run before out is moved into outputs below.
        nextFirstPhone = firstPhone(out);
        // A break in front of this unit lies behind the unit handled next, which must then not
        // link across it.
        nextIsBreak = unit.pauseBefore || breakAt(breakBefore, unit.start);
        outputs[u] = std::move(out);
    }
    return outputs;
}

// Takes the first rule that applies: spelled capitals, a homograph form, the fallback for words
// without a row, then the row's variants from final down to mid. mid is the form that stands in
// when a variant is absent.
std::string LuxTtsG2p::selectWord(std::string_view word, const std::optional<std::string>& flag, bool atEnd,
                                  bool atStart, const std::optional<std::string>& nextFirstPhone, bool nextIsBreak,
                                  bool stressedAfter, bool* tookUnstressed) const {
    const auto chars = LuxTtsCharacters::characters(word);
    const auto lower = platform::unicode::lowercased(word);
    // Two or more letters in capitals are spelled out even when the lexicon has a row, unless
    // allcapsWords_ lists the word. A single capital such as "I" goes on to the lookup.
    if (chars.size() >= 2 && platform::unicode::uppercased(word) == word &&
        std::all_of(chars.begin(), chars.end(), [](const auto& c) { return LuxTtsCharacters::isLetter(c); }) &&
        !allcapsWords_.contains(lower)) {
        return spellLetters(word);
    }
    // A homograph form wins over position and linking. When the word has no form for this flag,
    // the ordinary row is used.
    if (flag) {
        if (const auto found = homographs_.find(lower); found != homographs_.end()) {
            if (const auto form = found->second.find(*flag); form != found->second.end()) return form->second;
        }
    }
    const auto* row = lookup(word);
    if (!row) return oovPron(word);
    if (atEnd) return row->final.value_or(row->mid);
    // Comes after the clause-end test, so a last word keeps its full form. The pointer is tested
    // because selectHyph calls without it.
    if (row->unstr && !nextIsBreak && !stressedAfter) {
        if (tookUnstressed) *tookUnstressed = true;
        return unstressedWithLinking(*row, nextFirstPhone);
    }
    // Returning here keeps the linking forms below from joining across a break.
    if (nextIsBreak) return row->pause.value_or(row->mid);
    if (nextFirstPhone == "ɹ" && row->rvar) return *row->rvar;
    if (nextFirstPhone && LuxTtsCharacters::isVowel(*nextFirstPhone) && row->vowel) return *row->vowel;
    if (atStart && row->start) return *row->start;
    return row->mid;
}

// Requires row.unstr to be set. Carries the linking seen between mid and vowel over to the
// unstressed form, provided both end in the same character. With mid "æt", vowel "æɾ" and unstr
// "ət", the result is "əɾ"; a vowel form that adds "ɹ" to mid adds it here as well.
std::string LuxTtsG2p::unstressedWithLinking(const Row& row, const std::optional<std::string>& nextFirstPhone) const {
    const auto& unstr = *row.unstr;
    if (!row.vowel || !nextFirstPhone || !LuxTtsCharacters::isVowel(*nextFirstPhone) || row.mid.empty()) return unstr;
    const auto m = LuxTtsCharacters::lastCharacter(row.mid);
    const bool endsLikeMid = LuxTtsCharacters::lastCharacter(unstr) == m;
    if (*row.vowel == row.mid + "ɹ" && endsLikeMid) return unstr + "ɹ";
    if (*row.vowel == std::string(LuxTtsCharacters::droppingLast(row.mid)) + "ɾ" && endsLikeMid) {
        return std::string(LuxTtsCharacters::droppingLast(unstr)) + "ɾ";
    }
    return unstr;
}

// A compound with its own row is treated like a word. Otherwise the parts are run together without
// spaces: the earlier ones in mid form, while the last one meets the right neighbour and so takes
// clause end, break and linking into account.
std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag,
                                  bool atEnd, bool atStart, const std::optional<std::string>& nextFirstPhone,
                                  bool nextIsBreak, bool stressedAfter) const {
    const auto whole = LuxTtsCharacters::joined(parts, "-");
    if (lookup(whole)) return selectWord(whole, flag, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
    std::string out;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        const auto* row = lookup(parts[index]);
        out += row ? row->mid : oovPron(parts[index]);
    }
    if (!parts.empty()) {
        out += selectWord(parts.back(), std::nullopt, atEnd, false, nextFirstPhone, nextIsBreak, stressedAfter);
    }
    return out;
}

// Tries the opening forms, then final, then linking, then mid, with the capitalized variant ahead
// of the plain one where both exist.
std::string LuxTtsG2p::phraseForm(const PhraseEntry& entry, const std::vector<std::string>& words, bool atEnd,
                                  bool atStart, const std::optional<std::string>& nextFirstPhone,
                                  bool nextIsBreak) const {
    const bool cap = !words.empty() && LuxTtsCharacters::isUppercase(words.front());
    if (atStart) {
        if (cap && entry.startcap) return *entry.startcap;
        if (entry.start) return *entry.start;
    }
    if (atEnd && entry.final) return *entry.final;
    if (nextFirstPhone && !atEnd && !nextIsBreak) {
        if (nextFirstPhone == "ɹ" && entry.rvar) return *entry.rvar;
        if (LuxTtsCharacters::isVowel(*nextFirstPhone) && entry.vowel) return *entry.vowel;
    }
    if (!atEnd) {
        if (cap && entry.midcap) return *entry.midcap;
        if (entry.mid) return *entry.mid;
    }
    // Reached when the entry has no form for this position, for instance just a vowel form before
    // a consonant. The words are then looked up singly, and the last one takes its final form at
    // the clause end.
    std::vector<std::string> composed;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const auto* row = lookup(words[index]);
        if (!row) {
            composed.push_back(oovPron(words[index]));
        } else {
            composed.push_back(atEnd && index + 1 == words.size() ? row->final.value_or(row->mid) : row->mid);
        }
    }
    return LuxTtsCharacters::joined(composed, " ");
}

// Skips leading stress marks so that callers compare the sound itself.
std::optional<std::string> LuxTtsG2p::firstPhone(std::string_view text) {
    for (auto& character : LuxTtsCharacters::characters(text)) {
        if (!LuxTtsCharacters::isStressMark(character)) return std::move(character);
    }
    return std::nullopt;
}

} // namespace norvox

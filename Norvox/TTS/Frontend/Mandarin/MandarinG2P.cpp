/*
 * Turns Mandarin text into phoneme text in three stages that share one list of segments. A
 * Segmenter cuts the normalised characters into segments and notes which single characters have
 * several readings; the polyphone model, if present, may then replace those segments in place;
 * render finally joins neighbouring syllables into runs, applies erhua before tone sandhi, and
 * encodes them. Character positions refer to the normalised text and segment indexes to the list,
 * so neither may be reordered between the stages.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/TextCharacters.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinBopomofoMap.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinErhua.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinNumberNormalizer.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinToneSandhi.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace norvox {
namespace {

namespace unicode = platform::unicode;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Kind = MandarinG2PSegment::Kind;

const std::unordered_map<std::string, std::string>& punctuationFolding() {
    static const std::unordered_map<std::string, std::string> table{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"}};
    return table;
}

// A character may hold several scalars; it counts as white space only if all of them do, and an
// empty one does not.
bool isWhiteSpaceCharacter(const std::string& character) {
    const auto scalars = unicode::codePoints(character);
    return !scalars.empty() && std::ranges::all_of(scalars, unicode::isWhiteSpace);
}

MandarinG2PSegment textSegment(Kind kind, std::string text) {
    return {.kind = kind, .readings = {}, .text = std::move(text), .syllables = {}};
}

} // namespace

// One left-to-right pass over the characters, collecting segments and polyphone targets.
class MandarinG2P::Segmenter {
public:
    Segmenter(const MandarinG2P& g2p, const std::vector<std::string>& chars) : g2p_(g2p), chars_(chars) {}

    SegmentResult run() {
        // The floor of 2 also keeps a zero or negative count from becoming a huge limit in the
        // cast.
        const auto phraseLimit = static_cast<std::size_t>(std::max<std::int64_t>(g2p_.dict_.maxPhraseCharCount(), 2));
        for (std::size_t i = 0; i < chars_.size();) {
            const auto& character = chars_[i];
            // The tests run in order of precedence. Punctuation and ASCII come before the lexicon,
            // so a lexicon entry cannot match at such a character, and the lexicon comes before
            // the dictionary, so its reading wins over a dictionary phrase.
            if (MandarinBopomofoMap::allowedPunctuation().contains(character)) {
                flushHanRun();
                flushLiteral();
                result_.segments.push_back(textSegment(Kind::punctuation, character));
                ++i;
            } else if (unicode::codePoints(character).front() < 0x80) {
                // Only the Han run is flushed here; the literal stays open so that neighbouring
                // ASCII characters gather into one segment.
                flushHanRun();
                literal_ += character;
                ++i;
            } else if (const auto hit = g2p_.customLexicon_.longestMatch(chars_, i)) {
                flushHanRun();
                flushLiteral();
                emitLexiconHit(*hit->second);
                i += hit->first;
            } else if (const auto length = phraseAt(i, phraseLimit); length > 0) {
                flushHanRun();
                flushLiteral();
                const auto word = joined(i, i + length);
                result_.segments.push_back({.kind = Kind::pinyin,
                                            .readings = *g2p_.dict_.phraseReadings(word),
                                            .text = word,
                                            .syllables = {}});
                i += length;
            } else {
                // The start index is kept because the run is read later, when the position of each
                // of its characters in chars_ is needed again.
                if (hanRun_.empty()) hanRunStart_ = i;
                hanRun_.push_back(character);
                ++i;
            }
        }
        // The text may end inside a run or a literal, and at most one of the two flushes below has
        // text left that the other has not already written.
        flushHanRun();
        flushLiteral();
        return std::move(result_);
    }

private:
    std::string joined(std::size_t first, std::size_t last) const {
        std::string text;
        for (auto i = first; i < last; ++i)
            text += chars_[i];
        return text;
    }

    // The length of the longest phrase of two or more characters at `i`; 0 for none (also at
    // the last character, which goes to the run).
    std::size_t phraseAt(std::size_t i, std::size_t limit) const {
        // Lengths are tried from the longest down, so a long phrase wins over a shorter one it
        // begins with. With five characters left and a limit of 4, the tries are 4, 3 and 2; with
        // one left the loop does not start.
        for (auto length = std::min(chars_.size() - i, limit); length >= 2; --length) {
            if (g2p_.dict_.phraseReadings(joined(i, i + length))) return length;
        }
        return 0;
    }

    void flushLiteral() {
        if (literal_.empty()) return;
        result_.segments.push_back(textSegment(Kind::literal, std::move(literal_)));
        // A moved-from string has no guaranteed content, so it is emptied before new text is
        // added.
        literal_.clear();
    }

    void flushHanRun() {
        if (hanRun_.empty()) return;
        // A literal still open at this point was gathered before the run began, so it must be
        // written first. For "ab" followed by Han characters, the run starts while "ab" is
        // pending, and this call keeps "ab" in front.
        flushLiteral();
        std::vector<std::string> words;
        if (g2p_.jiebaHmm_) {
            std::string text;
            for (const auto& character : hanRun_)
                text += character;
            words = g2p_.jiebaHmm_->segment(text);
        } else {
            // Without a segmenter each character stands as its own word, and so goes to
            // readSingle.
            words = hanRun_;
        }
        // Counts the characters of the words already handled, to map each one back to chars_. If
        // the run starts at 5 and its first word has two characters, the second word begins at 5 +
        // 2 = 7. This relies on the words covering the run in order without gaps.
        std::size_t offset = 0;
        for (const auto& word : words) {
            const auto characters = TextCharacters::split(word);
            const auto* phrase = characters.size() >= 2 ? g2p_.dict_.phraseReadings(word) : nullptr;
            if (phrase) {
                result_.segments.push_back({.kind = Kind::pinyin, .readings = *phrase, .text = word, .syllables = {}});
            } else {
                // A word the dictionary does not know is read character by character, which is
                // where polyphone targets arise.
                for (std::size_t k = 0; k < characters.size(); ++k)
                    readSingle(characters[k], hanRunStart_ + offset + k);
            }
            offset += characters.size();
        }
        hanRun_.clear();
    }

    void readSingle(const std::string& character, std::size_t position) {
        const auto& singles = g2p_.dict_.singles();
        // The table is keyed by scalar value, so only the first scalar of the character decides
        // the lookup.
        const auto found = singles.find(static_cast<std::uint32_t>(unicode::codePoints(character).front()));
        // A character without a reading is kept as literal text, which also ends the syllable run
        // in render.
        if (found == singles.end() || found->second.empty()) {
            result_.segments.push_back(textSegment(Kind::literal, character));
            return;
        }
        // The target must be recorded before the push: the current size of the list is then the
        // index the new segment will get. The first reading is stored either way and holds unless
        // the model picks another.
        if (found->second.size() >= 2)
            result_.targets.push_back(
                {static_cast<std::int64_t>(result_.segments.size()), static_cast<std::int64_t>(position)});
        result_.segments.push_back(
            {.kind = Kind::pinyin, .readings = {found->second.front()}, .text = character, .syllables = {}});
    }

    // Consecutive syllable tokens become one syllables segment, consecutive "@" texts one literal.
    void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        auto open = textSegment(Kind::literal, {});
        bool isOpen = false;
        for (const auto& token : tokens) {
            const auto kind =
                token.kind == MandarinCustomLexiconToken::Kind::syllable ? Kind::syllables : Kind::literal;
            // A change of kind closes the open segment and starts a new one, which keeps the token
            // order. Two syllables, an "@" text and another syllable give three segments:
            // syllables, literal, syllables.
            if (isOpen && open.kind != kind) result_.segments.push_back(std::exchange(open, textSegment(kind, {})));
            open.kind = kind;
            isOpen = true;
            if (kind == Kind::syllables)
                open.syllables.push_back(token.syllable);
            else
                open.text += token.bopomofo;
        }
        // Stays false for an empty token list, so such a hit adds no segment.
        if (isOpen) result_.segments.push_back(std::move(open));
    }

    const MandarinG2P& g2p_;
    const std::vector<std::string>& chars_;
    SegmentResult result_;
    std::string literal_;
    std::vector<std::string> hanRun_;
    std::size_t hanRunStart_ = 0;
};

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)),
      customLexicon_(MandarinCustomLexicon::empty()) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    // The pass keeps its state in a Segmenter that lives for this call alone, so concurrent calls
    // do not share it. It holds references to both this object and chars.
    return Segmenter(*this, chars).run();
}

// Collapses each stretch of white space to one space and folds full-width punctuation. The space
// is written only when a further character follows and something precedes it, so none appears at
// either end.
std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string out;
    bool inWhiteSpace = false;
    for (const auto& character : TextCharacters::split(text)) {
        if (isWhiteSpaceCharacter(character)) {
            inWhiteSpace = true;
            continue;
        }
        if (inWhiteSpace && !out.empty()) out += ' ';
        inWhiteSpace = false;
        const auto folded = punctuationFolding().find(character);
        out += folded == punctuationFolding().end() ? character : folded->second;
    }
    return unicode::trimmed(out);
}

// Collects syllables across segments until something that is not a syllable arrives, since sandhi
// and erhua depend on neighbours. pendingCharacters follows the written characters of the same run
// and serves only as context for the suffix test.
std::string MandarinG2P::render(const std::vector<Segment>& segments) const {
    std::string output;
    std::vector<Syllable> pendingSyllables;
    std::vector<std::string> pendingCharacters;
    const auto flushPending = [&] {
        if (!pendingSyllables.empty()) {
            // Merging comes first so that a suffix 儿 no longer stands as a syllable of its own
            // when sandhi looks at neighbouring tones.
            MandarinErhua::merge(pendingSyllables);
            MandarinToneSandhi::apply(pendingSyllables);
            for (const auto& syllable : pendingSyllables) {
                if (const auto text = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                    output += *text;
                } else {
                    logger_.warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                    std::to_string(syllable.tone) + "'");
                }
            }
            pendingSyllables.clear();
        }
        pendingCharacters.clear();
    };
    for (const auto& segment : segments) {
        switch (segment.kind) {
        case Kind::punctuation:
        case Kind::literal:
        case Kind::bopomofoOverride:
            // The pending syllables precede this segment in the text, so they must be written
            // before it.
            flushPending();
            output += segment.text;
            break;
        case Kind::syllables:
            pendingSyllables.insert(pendingSyllables.end(), segment.syllables.begin(), segment.syllables.end());
            // Lexicon syllables come without their characters, so the earlier context no longer
            // adjoins what follows. A lone 儿 right after them therefore finds no context and stays
            // a separate syllable.
            pendingCharacters.clear();
            break;
        case Kind::pinyin: {
            std::vector<Syllable> syllables;
            for (const auto& reading : segment.readings)
                syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
            const auto characters = TextCharacters::split(segment.text);
            // The flag is set only when there is one reading for each character, so that the last
            // syllable surely belongs to the last character. The test runs before this word joins
            // pendingCharacters, as isSuffix expects only what comes before the word.
            if (!syllables.empty() && characters.size() == syllables.size() && syllables.back().base == "er" &&
                MandarinErhua::isSuffix(characters, pendingCharacters))
                syllables.back().isErhuaSuffix = true;
            pendingSyllables.insert(pendingSyllables.end(), syllables.begin(), syllables.end());
            pendingCharacters.insert(pendingCharacters.end(), characters.begin(), characters.end());
            break;
        }
        }
    }
    flushPending();
    return output;
}

std::string MandarinG2P::phonemize(std::string_view text, const platform::CancellationToken& token) const {
    // Numbers are expanded before the split, so that every later position counts characters of the
    // final text, the same vector the model receives.
    const auto normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const auto chars = TextCharacters::split(normalized);
    auto [segments, targets] = segment(chars);
    if (g2pw_ && !targets.empty()) {
        std::vector<std::int64_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets)
            positions.push_back(target.charPos);
        try {
            const auto chosen = g2pw_->disambiguate(chars, positions, token);
            // Each decision replaces a segment one for one, so the indexes of the remaining
            // targets stay valid. Targets the model left out keep their dictionary reading.
            for (const auto& target : targets) {
                if (const auto label = chosen.find(target.charPos); label != chosen.end())
                    segments[static_cast<std::size_t>(target.segmentIdx)] =
                        textSegment(Kind::bopomofoOverride, MandarinPolyphoneCatalog::toneDigitForm(label->second));
            }
        } catch (const platform::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            logger_.warning("g2pW disambiguation failed (" + platform::describe(error) +
                            ") \u2014 falling back to dict pick");
        }
    }
    auto output = render(segments);
    // Input that is not blank can still render to nothing, for instance when encode rejects every
    // syllable.
    if (output.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    std::string(text) + "'");
    return output;
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    // One matching scalar is enough, so mixed text counts as well; kana or Latin letters alone do
    // not. The last test, 0x3007, is 〇, which lies outside the ranges.
    return std::ranges::any_of(unicode::codePoints(text), [](char32_t s) {
        return (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF) ||
               (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007;
    });
}

} // namespace norvox

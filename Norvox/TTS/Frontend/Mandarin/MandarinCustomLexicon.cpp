/*
 * Reads user pronunciations, checks each token before it is stored, and finds the longest listed
 * word at a text position. load() passes the file's text to parse(), which collects raw fields per
 * word and hands them to fromTokenTexts(), where parseToken() accepts or rejects each one. The
 * first fault throws, so no partly filled lexicon is returned. The constructor measures the
 * longest key, which bounds the search in longestMatch().
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexicon.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinBopomofoMap.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <unordered_set>

namespace norvox {
namespace {

namespace unicode = platform::unicode;
using Token = MandarinCustomLexiconToken;

[[noreturn]] void fail(const std::string& message) {
    throw KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// The characters an "@" token may hold: those of the bopomofo initials and finals, the tone
// digits and the punctuation that passes to the model.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // Built once, on the first call. The map values are split into characters because parseToken()
    // tests a token one grapheme cluster at a time, and the Han characters among the finals are
    // accepted as well.
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> characters{"1", "2", "3", "4", "5"};
        for (const auto* map : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
            for (const auto& [key, text] : *map) {
                for (auto& character : unicode::graphemeClusters(text))
                    characters.insert(std::move(character));
            }
        }
        characters.insert(MandarinBopomofoMap::allowedPunctuation().begin(),
                          MandarinBopomofoMap::allowedPunctuation().end());
        return characters;
    }();
    return set;
}

// A leading "@" marks ready phoneme text, stored without the "@" once all its characters are
// known; anything else must be a pinyin syllable with a tone digit.
Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) fail("'" + word + "' has an empty token");
    if (token.front() == '@') {
        const auto rest = token.substr(1);
        if (rest.empty()) fail("'" + word + "' has a bare '@' token");
        for (const auto& character : unicode::graphemeClusters(rest)) {
            if (!allowedBopomofoCharSet().contains(character))
                fail(std::string("'")
                         .append(word)
                         .append("' bopomofo token contains char '")
                         .append(character)
                         .append("' that is not in the v1.1-zh vocab"));
        }
        return Token::ofBopomofo(rest);
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable)
        fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    // A trial run whose text is thrown away: a well-formed syllable may still have a final the map
    // lacks, and this reports it while the word is known.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    return Token::ofSyllable(*syllable);
}

// Counts grapheme clusters, so the `chars` given to longestMatch() must be split the same way for
// this bound to fit.
std::int64_t longestWord(const MandarinCustomLexicon::Entries& entries) {
    std::int64_t longest = 0;
    for (const auto& [word, tokens] : entries)
        longest = std::max(longest, static_cast<std::int64_t>(unicode::graphemeCount(word)));
    return longest;
}

// The fields of a line, split at runs of white space.
std::vector<std::string> fieldsOf(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t at = 0; at < line.size();) {
        const auto start = at;
        if (unicode::isWhiteSpace(unicode::nextCodePoint(line, at))) {
            // The test for an empty field makes a run of several spaces count as one separator.
            if (!field.empty()) fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            field.clear();
        } else {
            field.append(line.substr(start, at - start));
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

} // namespace

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    // One shared object that lives until the program ends, so callers may keep the reference.
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries)
    : entries_(std::move(entries)), maxKeyCharCount_(longestWord(entries_)) {}

MandarinCustomLexicon
MandarinCustomLexicon::fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries) {
    // The input map is sorted by word, so with several bad tokens the one reported belongs to the
    // first word in that order, not to the first line in the file.
    Entries parsed;
    for (const auto& [word, texts] : entries) {
        if (word.empty()) fail("empty word");
        if (texts.empty()) fail("'" + word + "' has no tokens");
        auto& tokens = parsed[word];
        for (const auto& text : texts)
            tokens.push_back(parseToken(text, word));
    }
    return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> collected;
    std::size_t number = 0;
    // The count rises in the loop header, so lines skipped by `continue` are counted too and
    // messages give the line's real place in the file.
    for (std::size_t start = 0; start <= text.size(); ++number) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = unicode::trimming(text.substr(start, end - start), unicode::isSpaceOrTab);
        start = end + 1;
        // The "#" counts only as the first character after trimming; later in a line it is part of
        // a field.
        if (line.empty() || line.front() == '#') continue;
        auto fields = fieldsOf(line);
        const auto lineNumber = std::to_string(number + 1);
        // Past this check there is a word and at least one token, so front() and begin() + 1 below
        // are valid.
        if (fields.size() < 2) fail("line " + lineNumber + " has no tokens: '" + std::string(line) + "'");
        const auto word = fields.front();
        // Words are compared byte by byte. A repeat within one text is an error, whereas merged()
        // lets the other lexicon's entry win.
        if (collected.contains(word))
            fail(std::string("duplicate word '").append(word).append("' on line ").append(lineNumber));
        collected[word].assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    }
    return fromTokenTexts(collected);
}

MandarinCustomLexicon MandarinCustomLexicon::load(platform::files::FileSystem& files,
                                                  const std::filesystem::path& path) {
    const auto text = platform::files::readText(files, path);
    // Checked before parsing, so that bad bytes are reported with the file's path and not as a
    // fault in some word.
    if (!unicode::isValidUtf8(text)) fail("file is not valid UTF-8 at " + path.string());
    return parse(text);
}

std::optional<std::pair<std::size_t, const std::vector<MandarinCustomLexicon::Token>*>>
MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars, std::size_t start) const {
    if (entries_.empty() || start >= chars.size()) return std::nullopt;
    // Neither longer than the longest key nor past the end: with a longest key of 4 and start 3 of
    // 5 characters, lengths 2 and 1 are tried.
    const auto longest = std::min(static_cast<std::size_t>(maxKeyCharCount_), chars.size() - start);
    for (auto length = longest; length >= 1; --length) {
        std::string word;
        for (auto i = start; i < start + length; ++i)
            word += chars[i];
        auto found = entries_.find(word);
        // The second lookup lets decomposed text find a composed key. Keys are not normalized when
        // stored, so a decomposed key matches only the same bytes.
        if (found == entries_.end()) found = entries_.find(unicode::nfc(word));
        // The pointer leads into entries_, so it is valid only while this lexicon exists; do not
        // keep one from a temporary such as the result of merged().
        if (found != entries_.end()) return std::pair(length, &found->second);
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    auto entries = entries_;
    for (const auto& [word, tokens] : other.entries_)
        entries[word] = tokens;
    // Goes through the constructor so that the longest key is measured again over both sets;
    // neither source lexicon changes.
    return MandarinCustomLexicon(std::move(entries));
}

} // namespace norvox

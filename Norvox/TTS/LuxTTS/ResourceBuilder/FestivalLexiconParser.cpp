/*
 * Reads a lexicon with one entry per line, such as ("hello" nil (((hh ax) 0) ((l ow) 1))). parse
 * cuts the text into lines and gives each non-empty one to a fresh LineReader, whose methods
 * descend from the entry to its word, syllables and phones while moving one shared position
 * forward. The first departure from the form throws with the line's number, so a caller gets
 * either all entries or none.
 */
#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconParser.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <string>

namespace norvox {
namespace {

// The compiled-lexicon marker Festival writes as the first line.
constexpr std::string_view compiledMarker = "MNCL";

// One line of the file, read left to right.
class LineReader {
public:
    LineReader(std::string_view line, std::size_t number) : line_(line), number_(number) {}

    FestivalLexiconEntry entry() {
        FestivalLexiconEntry entry;
        expect('(');
        entry.word = word();
        entry.partOfSpeech = symbol("part of speech");
        expect('(');
        // Also ends on a truncated line: peek is false there, and syllable() then throws at its
        // first expected parenthesis.
        while (!peek(')'))
            entry.syllables.push_back(syllable());
        if (entry.syllables.empty()) fail("an entry without syllables");
        expect(')');
        expect(')');
        skipSpaces();
        // Trailing spaces and tabs are accepted. A carriage return is not skipped, so it counts as
        // text after the entry.
        if (at_ != line_.size()) fail("text after the entry");
        return entry;
    }

private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw FestivalLexiconParser::Error("festival lexicon line " + std::to_string(number_) + ": " + reason);
    }

    void skipSpaces() {
        while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t'))
            ++at_;
    }

    // Skips blanks but leaves the character itself unread. As expect goes through here, blanks are
    // optional around parentheses.
    bool peek(char c) {
        skipSpaces();
        return at_ < line_.size() && line_[at_] == c;
    }

    void expect(char c) {
        if (!peek(c)) fail(std::string("expected '") + c + "'");
        ++at_;
    }

    std::string word() {
        expect('"');
        // The next quote ends the word, with no escapes. That is why a backslash is refused below
        // instead of being given a meaning. Spaces inside the quotes belong to the word.
        const auto end = line_.find('"', at_);
        if (end == std::string_view::npos) fail("an unterminated word");
        const auto text = line_.substr(at_, end - at_);
        at_ = end + 1;
        if (text.empty()) fail("an empty word");
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F || c == '\\') fail("a word with a control character or backslash");
        }
        if (!platform::unicode::isValidUtf8(text)) fail("a word that is not UTF-8");
        return std::string(text);
    }

    // A run of characters up to a space, a parenthesis or a quote.
    std::string symbol(const char* what) {
        skipSpaces();
        const auto begin = at_;
        while (at_ < line_.size() && line_[at_] != ' ' && line_[at_] != '\t' && line_[at_] != '(' &&
               line_[at_] != ')' && line_[at_] != '"')
            ++at_;
        // Covers the end of the line as well as a delimiter met at once. The delimiter that ends a
        // symbol stays unread for the next step.
        if (at_ == begin) fail(std::string("a missing ") + what);
        return std::string(line_.substr(begin, at_ - begin));
    }

    FestivalSyllable syllable() {
        FestivalSyllable syllable;
        expect('(');
        expect('(');
        while (!peek(')')) {
            auto phone = symbol("phone");
            // Digits are refused because stress belongs to the syllable and not to the phone name.
            for (const char c : phone)
                if (c < 'a' || c > 'z') fail("phone \"" + phone + "\" is not lower-case letters");
            syllable.phones.push_back(std::move(phone));
        }
        if (syllable.phones.empty()) fail("a syllable without phones");
        expect(')');
        const auto stress = symbol("stress");
        // The length is tested first, so "10" is refused and not read as 1.
        if (stress.size() != 1 || stress[0] < '0' || stress[0] > '2') fail("stress \"" + stress + "\" is not 0-2");
        syllable.stress = stress[0] - '0';
        expect(')');
        return syllable;
    }

    std::string_view line_;
    std::size_t number_;
    // Index of the next unread character; it never passes line_.size().
    std::size_t at_ = 0;
};

} // namespace

std::vector<FestivalLexiconEntry> FestivalLexiconParser::parse(std::string_view text) {
    std::vector<FestivalLexiconEntry> entries;
    std::size_t number = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        // Without a final line feed, find returns npos and min turns it into the end of the text.
        // begin then becomes size + 1, which ends the loop.
        const auto end = std::min(text.find('\n', begin), text.size());
        const auto line = text.substr(begin, end - begin);
        begin = end + 1;
        // Counted before blank lines are skipped, so error messages give the line's position in
        // the text.
        ++number;
        if (line.empty() || (number == 1 && line == compiledMarker)) continue;
        entries.push_back(LineReader(line, number).entry());
    }
    return entries;
}

} // namespace norvox

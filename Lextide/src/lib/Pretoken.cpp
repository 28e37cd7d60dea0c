/*
 * Cuts each word into leading punctuation, a middle and trailing punctuation, and keeps with each
 * piece the separator to write before it: a space for the first piece of a later word, nothing for
 * the rest. Joining appends one piece at a time to a growing string, and may add a space of its
 * own after a closing mark.
 */
#include "Lextide/src/lib/Pretoken.hpp"

#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace lextide {
namespace {

constexpr std::string_view edgePunctuation = "!\"(),.:;?[]`{}";

// Works on single bytes: the set is ASCII, so no byte of a multi-byte UTF-8 character can match.
bool isEdgePunctuation(char c) { return edgePunctuation.find(c) != std::string_view::npos; }

bool isInnerSplit(char32_t c) {
    return c == U'!' || c == U'\'' || c == U'(' || c == U')' || c == U'?' || c == U'[' || c == U']' || c == U'{' ||
           c == U'}' || c == U'\u00A7' || c == U'\u2013';
}

bool isClosing(char32_t c) { return c == U'!' || c == U')' || c == U'?' || c == U']' || c == U'}' || c == U'\u2013'; }

class WordTokens {
public:
    WordTokens(std::vector<Pretoken>& tokens, std::string separator)
        : tokens_(tokens), separator_(std::move(separator)) {}

    void push(std::string_view text) {
        tokens_.push_back({std::string(text), std::move(separator_)});
        // A moved-from string has an unspecified value, so it is cleared to leave the word's later
        // pieces without a separator.
        separator_.clear();
    }

    // The middle of a word: runs of ordinary characters and each inner split character alone.
    void pushMiddle(std::string_view middle) {
        std::size_t runStart = 0;
        for (std::size_t offset = 0; offset < middle.size();) {
            const auto start = offset;
            // The call moves offset past the character, so start to offset covers all its bytes.
            if (!isInnerSplit(platform::unicode::nextCodePoint(middle, offset))) continue;
            if (start > runStart) push(middle.substr(runStart, start - runStart));
            push(middle.substr(start, offset - start));
            runStart = offset;
        }
        if (runStart < middle.size()) push(middle.substr(runStart));
    }

private:
    std::vector<Pretoken>& tokens_;
    std::string separator_;
};

} // namespace

std::vector<Pretoken> pretokenize(std::string_view text) {
    std::vector<Pretoken> tokens;
    bool first = true;
    for (auto word : splitWords(text)) {
        WordTokens out(tokens, first ? "" : " ");
        first = false;
        if (std::all_of(word.begin(), word.end(), isEdgePunctuation)) {
            for (std::size_t i = 0; i < word.size(); ++i)
                out.push(word.substr(i, 1));
            continue;
        }
        // Some character is not edge punctuation, so the two runs cannot overlap.
        std::size_t lead = 0;
        while (isEdgePunctuation(word[lead]))
            ++lead;
        std::size_t trailStart = word.size();
        while (isEdgePunctuation(word[trailStart - 1]))
            --trailStart;
        for (std::size_t i = 0; i < lead; ++i)
            out.push(word.substr(i, 1));
        // "(don't)." gives "(", then "don", "'" and "t" from the middle, then ")" and ".". A
        // period inside, as in "3.14", does not split.
        out.pushMiddle(word.substr(lead, trailStart - lead));
        for (std::size_t i = trailStart; i < word.size(); ++i)
            out.push(word.substr(i, 1));
    }
    return tokens;
}

// With no separator, a letter or digit after a closing mark still gets a space: "a", "!", "b" join
// as "a! b", while "don", "'", "t" join as "don't".
void push_detokenized(std::string& output, std::string_view separator, std::string_view text) {
    if (!separator.empty()) {
        output += separator;
    } else if (!output.empty() && !text.empty() && isClosing(codePointBefore(output, output.size())) &&
               (isAsciiLetter(text.front()) || isAsciiDigit(text.front()))) {
        output += ' ';
    }
    output += text;
}

} // namespace lextide

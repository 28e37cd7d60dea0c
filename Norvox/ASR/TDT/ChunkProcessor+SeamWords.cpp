/*
 * Removes one of two adjacent words that differ only in letter case, as a chunk seam can produce
 * them. Tokens are first grouped into words, then each word is compared with the last one kept,
 * and finally the stream is rebuilt from the tokens of the surviving words. Working on whole words
 * keeps a dropped word from leaving pieces behind.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"
#include "platform/core/Unicode.hpp"

#include <cmath>

namespace norvox {
namespace {

struct Word {
    std::vector<ChunkToken> tokens;
    std::string core;  // text trimmed of punctuation and white space
    std::string lower; // core, lower-cased
    std::int64_t startTimestamp = 0;
    bool endsSentence = false;
};

bool isTrimmable(char32_t scalar) {
    // Tab is named on its own because Unicode classes it as a control character, not as a space
    // separator.
    return scalar == U'\t' || platform::unicode::isSpaceSeparator(scalar) || platform::unicode::isPunctuation(scalar);
}

// The text without leading and trailing punctuation and white space.
std::string trimmedCore(const std::string& text) {
    const auto scalars = platform::unicode::codePoints(text);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isTrimmable(scalars[begin]))
        ++begin;
    while (end > begin && isTrimmable(scalars[end - 1]))
        --end;
    // Text made only of punctuation and white space ends with both bounds equal and gives an empty
    // core.
    return platform::unicode::fromCodePoints(std::vector<char32_t>(scalars.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                   scalars.begin() + static_cast<std::ptrdiff_t>(end)));
}

void finish(Word& word, const std::string& text) {
    word.core = trimmedCore(text);
    word.lower = platform::unicode::lowercased(word.core);
    // Looks at the raw text's last byte, so a full stop followed by a closing quote does not
    // count. UTF-8 never uses these ASCII values inside a longer character.
    word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
}

std::vector<Word> groupIntoWords(const std::vector<ChunkToken>& tokens, const TokenVocabulary& vocabulary) {
    std::vector<Word> words;
    std::string text;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        const auto piece = pieces::pieceOf(vocabulary, tokens[index].token);
        // The first token opens a word even if its piece continues one, so words.back() below is
        // always valid.
        if (index == 0 || pieces::beginsWord(piece)) {
            if (!words.empty()) finish(words.back(), text);
            words.push_back(Word{{}, {}, {}, tokens[index].timestamp, false});
            text.clear();
        }
        words.back().tokens.push_back(tokens[index]);
        text += pieces::droppingWordStart(piece);
    }
    if (!words.empty()) finish(words.back(), text);
    return words;
}

bool startsWithLetter(const std::string& text) {
    if (text.empty()) return false;
    std::size_t offset = 0;
    return platform::unicode::isLetter(platform::unicode::nextCodePoint(text, offset));
}

} // namespace

std::vector<ChunkToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                                   const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // The overlap as a frame count; a repeat that starts later than this after the first word is
    // taken as real speech.
    const auto maxFrames =
        static_cast<std::int64_t>(std::llround(overlapSeconds_ / ASRConstants::secondsPerEncoderFrame));
    auto words = groupIntoWords(tokens, vocabulary);
    std::vector<bool> kept(words.size(), true);

    std::optional<std::size_t> reference;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const Word& word = words[index];
        // An exact repeat such as "that that" is kept whole. A word with an empty core becomes the
        // reference too, so it separates the words around it.
        if (!reference || words[*reference].core.empty() || word.core.empty() || word.core == words[*reference].core) {
            reference = index;
            continue;
        }
        const Word& previous = words[*reference];
        // "3D" and "3d" both stay, as they start with a digit, and so do "Stop." and "stop", where
        // the first ends a sentence.
        if (word.lower != previous.lower || !startsWithLetter(word.core) || previous.endsSentence ||
            word.startTimestamp - previous.startTimestamp > maxFrames) {
            reference = index;
            continue;
        }
        // A case-variant repeat at the seam: the lower-case form stays.
        if (word.core != word.lower) {
            // "the The" loses the second word. So does "The THE", where neither is lower-case. The
            // reference stays put, so a third repeat is compared with the surviving word.
            kept[index] = false;
        } else if (previous.core != previous.lower) {
            // "The the" loses the first word, and the lower-case one becomes the reference for
            // what follows.
            kept[*reference] = false;
            reference = index;
        } else {
            kept[index] = false;
        }
    }

    std::vector<ChunkToken> result;
    result.reserve(tokens.size());
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (kept[index]) result.insert(result.end(), words[index].tokens.begin(), words[index].tokens.end());
    }
    return result;
}

} // namespace norvox

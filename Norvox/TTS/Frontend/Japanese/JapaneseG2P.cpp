/*
 * Turns Japanese text into phoneme text by joining a tokenizer over the MeCab dictionary to a word
 * list read from the same folder. The constructor loads both once. Each phonemize call then takes
 * the lock, trims the input and hands it to JapaneseCutlet with the tokenizer, the word set and
 * the length of its longest word. Blank input and an empty result both end in an exception, so a
 * caller never receives an empty string.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/Utf8TextFile.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

namespace unicode = platform::unicode;

bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// The word list's lines (ending at any line break, CR LF as one), each trimmed of space
// separators and tabs, empty ones dropped.
std::unordered_set<std::string> wordSet(std::string_view text) {
    std::unordered_set<std::string> words;
    std::size_t lineStart = 0;
    // Reads lineStart by reference, so the loop must call it before moving lineStart on to the
    // next line.
    const auto addLine = [&](std::size_t end) {
        const auto line = unicode::trimming(text.substr(lineStart, end - lineStart), unicode::isSpaceOrTab);
        if (!line.empty()) words.emplace(line);
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto start = at;
        if (!isLineBreak(unicode::nextCodePoint(text, at))) continue;
        addLine(start);
        if (text[start] == '\r' && at < text.size() && text[at] == '\n') ++at;
        lineStart = at;
    }
    // The last line may have no line break after it, so it is added here.
    addLine(text.size());
    return words;
}

} // namespace

// Members are initialized in declaration order: longestDictionaryWord_ is measured from
// dictionaryWords_ and must stay declared after it.
JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory, platform::files::FileSystem& files)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)),
      dictionaryWords_(wordSet(Utf8TextFile::read(files, directory / "ja_words.txt"))),
      longestDictionaryWord_(JapaneseCutlet::longestWordBytes(dictionaryWords_)) {}

std::string JapaneseG2P::phonemize(std::string_view text) const {
    const std::scoped_lock lock(mutex_);
    const auto trimmed = unicode::trimmed(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    auto phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_, longestDictionaryWord_);
    if (phonemes.empty())
        throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) +
                                                    "'.");
    return phonemes;
}

} // namespace norvox

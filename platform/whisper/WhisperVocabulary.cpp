/*
 * Derives the layout of a Whisper token set from its size alone and turns token ids into raw text
 * for transcripts or bracketed names for logs.
 */
#include "platform/whisper/WhisperVocabulary.hpp"

#include "platform/whisper/WhisperLanguages.hpp"

#include <cassert>

namespace platform::whisper {

// Special ids are counted back from the end of the set, so one more language moves sot_ down by
// one relative to the end: size 51865 means multilingual with 99 languages, 51866 means 100. A
// smaller, English-only set still reserves 99 language slots. languageCount_ must be declared
// before sot_, whose initializer reads it.
WhisperVocabulary::WhisperVocabulary(int size, std::vector<std::string> texts)
    : size_(size), multilingual_(size >= 51865), languageCount_(size >= 51866 ? 100 : 99),
      sot_(size - timestampCount - controlCount - languageCount_ - 1), texts_(std::move(texts)) {
    assert(size >= minimumSize && texts_.size() <= static_cast<std::size_t>(size));
}

std::string_view WhisperVocabulary::text(int token) const {
    // A text id beyond the stored texts yields an empty view; otherwise the view points into
    // texts_ and must not outlive it.
    if (!isText(token) || static_cast<std::size_t>(token) >= texts_.size()) return {};
    return texts_[static_cast<std::size_t>(token)];
}

std::string WhisperVocabulary::describe(int token) const {
    if (isText(token)) return std::string(text(token));
    if (token == eot()) return "[_EOT_]";
    if (token == sot()) return "[_SOT_]";
    // Language ids directly follow sot, so sot() + 1 is index 0 of the code list.
    if (token > sot() && token < translate()) {
        return "[_LANG_" + std::string(whisperLanguageCodes()[static_cast<std::size_t>(token - sot() - 1)]) + "]";
    }
    if (token == translate()) return "[_TRANSLATE_]";
    if (token == transcribe()) return "[_TRANSCRIBE_]";
    if (token == startOfLm()) return "[_SOLM_]";
    if (token == startOfPrevious()) return "[_PREV_]";
    if (token == noSpeech()) return "[_NOSP_]";
    if (token == noTimestamps()) return "[_NOT_]";
    // The number is an offset, not seconds: timestampBegin() + 5 gives [_TT_5].
    if (token >= timestampBegin() && token < size_) return "[_TT_" + std::to_string(token - timestampBegin()) + "]";
    return "[_?_]";
}

} // namespace platform::whisper

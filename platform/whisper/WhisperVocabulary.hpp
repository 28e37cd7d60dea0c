#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::whisper {

// Token texts and the ids of the special tokens. The special tokens sit at the end of the
// vocabulary: end of text, start of transcript, one token per language, translate,
// transcribe, start of LM, start of previous, no speech, no timestamps, then 1501
// timestamps. Vocabularies of 51865 tokens and more are multilingual; 51866 and more have
// the hundredth language; smaller ones follow the English-only layout. Immutable.
class WhisperVocabulary {
public:
    static constexpr int timestampCount = 1501;
    static constexpr int controlCount = 6; // translate .. no timestamps
    // Smallest vocabulary with at least one text token.
    static constexpr int minimumSize = timestampCount + controlCount + 99 + 2 + 1;

    // `size` >= minimumSize; `texts` holds the texts of the first ids (at most `size`).
    WhisperVocabulary(int size, std::vector<std::string> texts);

    int size() const { return size_; }
    bool isMultilingual() const { return multilingual_; }
    int languageCount() const { return languageCount_; }

    int eot() const { return sot_ - 1; }
    int sot() const { return sot_; }
    int languageToken(int languageId) const { return sot_ + 1 + languageId; }
    int translate() const { return timestampBegin() - 6; }
    int transcribe() const { return timestampBegin() - 5; }
    int startOfLm() const { return timestampBegin() - 4; }
    int startOfPrevious() const { return timestampBegin() - 3; }
    int noSpeech() const { return timestampBegin() - 2; }
    int noTimestamps() const { return timestampBegin() - 1; }
    int timestampBegin() const { return size_ - timestampCount; }

    bool isText(int token) const { return token >= 0 && token < eot(); }
    // Bytes of a text token (empty for special tokens and ids the file gave no text).
    std::string_view text(int token) const;
    // A readable name of any token, special ones as "[_EOT_]", "[_LANG_de]", "[_TT_12]" ...
    std::string describe(int token) const;

private:
    int size_;
    bool multilingual_;
    int languageCount_;
    int sot_;
    std::vector<std::string> texts_;
};

} // namespace platform::whisper

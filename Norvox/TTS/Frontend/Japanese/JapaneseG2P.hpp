#pragma once

#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace norvox {

// Japanese text to the phoneme text of the Kokoro Japanese voices, over the compiled dictionary
// and the word list "ja_words.txt" of one folder (see JapaneseCutlet::phonemize). Built once
// and never changed; its operations run one at a time (one lock held per call).
class JapaneseG2P {
public:
    // Loads "sys.dic", "unk.dic", "char.bin", "matrix.bin" and "ja_words.txt" from `directory`.
    // A missing or unreadable file throws the file layer's error, a malformed dictionary
    // KokoroAneError::modelNotLoaded, a word list that is not UTF-8 a file-domain PlatformError.
    JapaneseG2P(const std::filesystem::path& directory, platform::files::FileSystem& files);

    // The phoneme text; KokoroAneError::inputProcessingFailed for a text that is blank or yields nothing.
    std::string phonemize(std::string_view text) const;

    const std::unordered_set<std::string>& dictionaryWords() const { return dictionaryWords_; }

private:
    JapaneseTokenizer tokenizer_;
    std::unordered_set<std::string> dictionaryWords_;
    std::size_t longestDictionaryWord_; // in bytes: how far a group of words can reach
    mutable std::mutex mutex_;
};

} // namespace norvox

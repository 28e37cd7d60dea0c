// Pinyin dictionary bytes: the first byte picks the parser ("pinyin_single.bin" or
// "pinyin_phrases.bin") of the rest; every fault must be the dictionary's LoadError.
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDict.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span bytes(data + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const norvox::MandarinPinyinDict dictionary({}, norvox::MandarinPinyinDict::parseSingles(bytes));
            (void)dictionary.singleReadings("好");
        } else {
            const norvox::MandarinPinyinDict dictionary(norvox::MandarinPinyinDict::parsePhrases(bytes), {});
            (void)dictionary.maxPhraseCharCount();
        }
    } catch (const norvox::MandarinPinyinDict::LoadError&) {
        // A refused file.
    }
    return 0;
}

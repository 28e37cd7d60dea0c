// Compiled Japanese dictionary bytes: the first byte picks the file the rest replaces ("sys.dic",
// "unk.dic", "char.bin", "matrix.bin") in a small valid dictionary; a refused file must be the
// dictionary's own error, and an accepted one must tokenize without reading outside its bytes.
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct SampleFiles {
    std::array<std::vector<std::uint8_t>, 4> bytes;
    SampleFiles() {
        const auto spec = testsupport::tts::sampleJapaneseDictionary();
        bytes = {testsupport::tts::japaneseLexiconBytes(spec.words, spec.contexts),
                 testsupport::tts::japaneseLexiconBytes(spec.templates, spec.contexts),
                 testsupport::tts::japaneseCharBytes(spec.categories),
                 testsupport::tts::japaneseMatrixBytes(spec.contexts, spec.contexts, spec.costs)};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SampleFiles sample;
    if (size == 0) return 0;
    std::array<std::span<const std::uint8_t>, 4> files;
    for (std::size_t i = 0; i < files.size(); ++i)
        files[i] = sample.bytes[i];
    files[data[0] % 4] = std::span(data + 1, size - 1);
    try {
        const auto dictionary = std::make_shared<const norvox::JapaneseMecabDictionary>(
            norvox::JapaneseMecabDictionary::Views{files[0], files[1], files[2], files[3]});
        const norvox::JapaneseTokenizer tokenizer(dictionary);
        for (const auto* text : {"今日は東京で天気。", "アイウエオ abc 123 ★", "日本語\xFF\xFE", " "})
            (void)tokenizer.tokenize(text);
        (void)dictionary->systemLexicon().entries(files[0], 0);
        for (std::int64_t offset : {0, 1, 7, 1 << 20})
            (void)dictionary->systemLexicon().feature(offset);
    } catch (const norvox::KokoroAneError&) {
        // A refused file.
    }
    return 0;
}

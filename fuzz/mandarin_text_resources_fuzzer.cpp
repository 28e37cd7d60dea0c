// The Mandarin front end's text resources: the first byte picks the parser of the rest (the
// custom lexicon, "POLYPHONIC_CHARS.txt" or the polyphone model's "vocab.txt"); every fault must
// be that parser's own error, never a crash.
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizer.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexicon.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const auto lexicon = norvox::MandarinCustomLexicon::parse(text);
            (void)lexicon.longestMatch({"北", "京"}, 0);
            break;
        }
        case 1: {
            const norvox::MandarinPolyphoneCatalog catalog(text);
            (void)catalog.bopomofoDigitForm(0);
            break;
        }
        default: {
            const auto tokenizer = norvox::MandarinBertTokenizer::fromVocabText(text, "vocab.txt");
            (void)tokenizer.encode({"你", "好"}, 4);
            break;
        }
        }
    } catch (const norvox::KokoroAneError&) {
        // A refused lexicon.
    } catch (const norvox::MandarinPolyphoneCatalog::LoadError&) {
        // A refused catalog.
    } catch (const norvox::MandarinBertTokenizer::LoadError&) {
        // A refused vocabulary.
    }
    return 0;
}

// Text handed to the StyleTTS2 front end (any bytes): phonemizing and encoding either succeed or
// throw the engine's phonemizationFailed, never crash, and every identifier is in the table.
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto vocabulary = norvox::StyleTTS2TextCleaner::vocabularySize();
    for (const auto id : norvox::StyleTTS2TextCleaner::encode(text, true))
        if (id < 0 || id >= vocabulary) std::abort();
    // Words of even length resolve, so both the success and the failure road run.
    const norvox::StyleTTS2Phonemizer phonemizer(
        {{"the", {"ð", "ə"}}}, {{"A", {"ˈA"}}, {"B", {"b", "ˈi"}}},
        [](const std::string& word) -> std::optional<std::vector<std::string>> {
            if (word.size() % 2 == 0) return std::vector<std::string>{"O", "k"};
            return std::nullopt;
        },
        norvox::TextNormalizationGrammar());
    try {
        (void)phonemizer.encode(text);
    } catch (const norvox::StyleTTS2Error&) {
        // Nothing resolved.
    }
    return 0;
}

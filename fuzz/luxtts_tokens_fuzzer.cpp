// LuxTTS "tokens.txt" bytes: a refused file is the engine's tokenizer error, never a crash, and
// whatever loads encodes a text.
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsTokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto tokenizer = norvox::LuxTtsTokenizer::parse(text);
        (void)tokenizer.tokenIds(text.substr(0, 64));
    } catch (const norvox::LuxTtsError&) {
        // Malformed, duplicate or without a pad token.
    }
    return 0;
}

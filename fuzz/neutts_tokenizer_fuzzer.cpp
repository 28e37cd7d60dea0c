// NeuTTS "tokenizer.json" files and speaker reference files: construction and an encode of a
// fixed text, and the reading of the same bytes as a speaker reference, must end in the
// readers' own errors, the JSON parser's or the pattern compiler's, never a crash.
#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto tokenizer = norvox::NeuTtsBpeTokenizer::fromJson(input);
        (void)tokenizer.encode("Hello, <|speech_0|> world 2024!\n");
    } catch (const norvox::NeuTtsBpeTokenizer::TokenizerError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
        // A split pattern that does not compile.
    }
    try {
        (void)norvox::NeuTtsPrompt::SpeakerReference::fromJson(input);
    } catch (const platform::LocalizedError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

// The Chatterbox Nano tokenizer files: the input is "vocab.json", "merges.txt" and
// "added_tokens.json" separated by NUL bytes. Construction, validation and an encode of a
// fixed text must end in the tokenizer's or the JSON parser's error, never a crash.
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\0');
    const auto second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
    norvox::ChatterboxNanoTokenizer::Sources sources;
    sources.vocabJson = input.substr(0, first);
    sources.merges = first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
    sources.addedTokensJson = second == std::string::npos ? "{}" : input.substr(second + 1);
    try {
        const norvox::ChatterboxNanoTokenizer tokenizer(sources);
        (void)tokenizer.encode(norvox::ChatterboxNanoTokenizer::puncNorm("hi <x>th\u00E9re's 2024... ok"));
        tokenizer.validate(50276);
    } catch (const norvox::ChatterboxError&) {
        // Not a usable tokenizer.
    } catch (const nlohmann::json::exception&) {
        // Not JSON.
    }
    return 0;
}

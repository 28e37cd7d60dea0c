// The Chatterbox grapheme tokenizer JSON: construction, validation and an encode of a fixed
// text must end in the tokenizer's or the JSON parser's error, never a crash.
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto tokenizer =
            norvox::ChatterboxTokenizer::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)tokenizer.encode(norvox::ChatterboxTokenizer::puncNorm("[en] hi, [SPACE]th\u00E9re... ok"), "en");
        tokenizer.validate(2454);
    } catch (const norvox::ChatterboxError&) {
        // Not a usable tokenizer.
    } catch (const nlohmann::json::exception&) {
        // Not JSON.
    }
    return 0;
}

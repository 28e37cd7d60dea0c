// Kokoro "vocab.json" bytes: a refused file is the JSON decoder's or the engine's error, never a
// crash, and whatever loads encodes a text.
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto vocab = norvox::KokoroAneVocab::parse(text, "vocab.json");
        (void)vocab.encode(text.substr(0, 64));
    } catch (const platform::Json::exception&) {
        // Not JSON.
    } catch (const norvox::KokoroAneError&) {
        // Not an object, or a text beyond the length limit.
    }
    return 0;
}

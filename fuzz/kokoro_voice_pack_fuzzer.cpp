// Kokoro voice packs in the published JSON form: a refused file is the JSON decoder's or the
// engine's error, never a crash.
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto pack =
            norvox::KokoroAneVoicePack::loadFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)pack.slice(size);
    } catch (const platform::Json::exception&) {
        // Not JSON, or a number out of range.
    } catch (const norvox::KokoroAneError&) {
        // Not a complete pack.
    }
    return 0;
}

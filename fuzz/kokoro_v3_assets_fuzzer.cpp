// The Kokoro v3 asset files read from the hub or the cache: the manifest (then the choice of
// files to install), the base package listing (and its index written back) and English JSON
// voices. The first byte picks the reader; a refused input is the JSON decoder's or the
// engine's error, never a crash.
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace assets = norvox::KokoroAneV3Assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
        case 0: (void)assets::selectedFiles(assets::decodeManifest(text)); break;
        case 1: {
            const auto files = assets::decodeTreeFiles(text);
            if (assets::decodeTreeFiles(assets::encodeTreeFiles(files)).size() != files.size())
                throw std::logic_error("the index does not read back");
            break;
        }
        default: (void)assets::isValidVoice(assets::decodeEnglishVoice(text)); break;
        }
    } catch (const platform::Json::exception&) {
        // Not JSON, a missing key or a value of the wrong type.
    } catch (const norvox::KokoroAneError&) {
        // An unsupported or incomplete manifest, an unsafe path, a bad voice row.
    }
    return 0;
}

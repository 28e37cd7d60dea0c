// LuxTTS G2P resources: two bytes (little-endian) give the length of the compressed lexicon
// that follows them, the rest is the aux document. A refused pair is the engine's error or the JSON reader's, never a
// crash; a loaded pair phonemizes a text made of its own lexicon bytes, so arbitrary tables drive the clause rules.
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/RawDeflate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);
    const auto cut = std::min<std::size_t>(data[0] | (std::size_t{data[1]} << 8), bytes.size());
    const auto rest = bytes.subspan(cut);
    const std::string_view aux(reinterpret_cast<const char*>(rest.data()), rest.size());
    try {
        const auto inflated = platform::rawdeflate::inflate(bytes.first(cut));
        const std::string_view lexicon(reinterpret_cast<const char*>(inflated.data()), inflated.size());
        const auto g2p = norvox::LuxTtsG2p::parse(lexicon, aux);
        (void)g2p.phonemizeNormalized(lexicon.substr(0, 256));
    } catch (const platform::PlatformError&) {
        // Not a raw DEFLATE stream, or not JSON.
    } catch (const norvox::LuxTtsError&) {
        // Not UTF-8, or a malformed aux document.
    }
    return 0;
}

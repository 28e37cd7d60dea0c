// PocketTTS voice files (.safetensors key-value cache snapshots): every fault must be the
// loader's error, never a crash or a read outside the file.
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto snapshot =
            norvox::PocketTtsConstantsLoader::voiceSnapshot(std::span<const std::uint8_t>(data, size), "fuzz");
        (void)snapshot.layers.size();
    } catch (const norvox::PocketTtsConstantsLoader::LoadError&) {
        // Not a usable voice file.
    }
    return 0;
}

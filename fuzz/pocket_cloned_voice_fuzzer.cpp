// PocketTTS cloned-voice files (headerless little-endian floats): every fault must be the
// cloner's error, never a crash or a read outside the file.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto voice =
            norvox::PocketTtsVoiceCloner::voiceFromBytes(std::span<const std::uint8_t>(data, size), "fuzz.bin");
        (void)voice.audioPrompt.size();
    } catch (const norvox::PocketTTSError&) {
        // Not a usable voice file.
    }
    return 0;
}

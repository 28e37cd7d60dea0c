// .safetensors files: the shared header reader and the two formats read through it (Chatterbox
// tables and voices, PocketTTS voice cache snapshots). Every fault must be a reader's error or
// the JSON parser's, never a crash or a read outside the file.
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/SafetensorsFile.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "platform/core/SafetensorsHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

void readHeader(std::span<const std::uint8_t> bytes) {
    try {
        const platform::SafetensorsHeader header(bytes);
        for (const auto& [name, entry] : header.members()) {
            if (const auto fields = platform::SafetensorsHeader::fields(entry)) {
                (void)header.spanFault(fields->begin->is_number_integer() ? fields->begin->get<std::int64_t>() : 0,
                                       fields->end->is_number_integer() ? fields->end->get<std::int64_t>() : 0);
            }
        }
    } catch (const platform::SafetensorsHeader::Error&) {
        // Not a usable framing.
    } catch (const platform::Json::exception&) {
        // A header that is not JSON.
    }
}

void readChatterboxFile(std::span<const std::uint8_t> bytes) {
    try {
        const norvox::SafetensorsFile file(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "fuzz.safetensors");
        for (const auto& [name, entry] : file.entries()) {
            for (const auto& read :
                 {+[](const norvox::SafetensorsFile&f, const std::string&n) { (void)f.table(n); },
                  +[](const norvox::SafetensorsFile&f, const std::string&n) { (void)f.int32Values(n); }}) {
                try {
                    read(file, name);
                } catch (const norvox::ChatterboxError&) {
                    // Not a readable tensor of that kind.
                }
            }
        }
    } catch (const norvox::ChatterboxError&) {
        // Not a usable file.
    } catch (const platform::Json::exception&) {
        // A header that is not JSON.
    }
}

void readPocketVoice(std::span<const std::uint8_t> bytes) {
    try {
        const auto snapshot = norvox::PocketTtsConstantsLoader::voiceSnapshot(bytes, "fuzz");
        (void)snapshot.layers.size();
    } catch (const norvox::PocketTtsConstantsLoader::LoadError&) {
        // Not a usable voice file.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    readHeader(bytes);
    readChatterboxFile(bytes);
    readPocketVoice(bytes);
    return 0;
}

// Chatterbox table and voice files (.safetensors): every fault must be the reader's error or
// the JSON parser's, never a crash or a read outside the file.
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/SafetensorsFile.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const norvox::SafetensorsFile file(std::vector<std::uint8_t>(data, data + size), "fuzz.safetensors");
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
    } catch (const nlohmann::json::exception&) {
        // A header that is not JSON.
    }
    return 0;
}

// The "metadata.json" of a Nemotron streaming model. A fault must be the processing error for a
// top level that is not an object, a geometry the engine refuses, or the JSON library's parse
// error, never a crash.
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/NemotronStreamingConfig.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto config = norvox::NemotronStreamingConfig::parseMetadata(text);
        (void)config.chunkSamples();
        config.validate();
    } catch (const norvox::ASRError&) {
    } catch (const platform::Json::exception&) {
    }
    return 0;
}

// Kokoro v3 "native-source.json" bytes: a refused file is the JSON decoder's or the v3 back
// end's error, never a crash; accepted parameters run one short waveform and its spectrum.
#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const norvox::KokoroAneV3NativeSource source(norvox::KokoroAneV3NativeSource::Parameters::fromJson(
            std::string_view(reinterpret_cast<const char*>(data), size)));
        (void)source.spectrum(source.waveform(std::vector<float>{120.0f, 0.0f}));
    } catch (const platform::Json::exception&) {
        // Not JSON, a missing member or a wrong type.
    } catch (const norvox::KokoroAneV3Error&) {
        // Wrong lengths or non-finite numbers.
    }
    return 0;
}

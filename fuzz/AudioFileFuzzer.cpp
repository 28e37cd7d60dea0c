// Fuzz target: audio files (WAV, FLAC and whatever else the decoder recognises) read whole and
// brought to 16 kHz mono, as recognition does. Bad files end in the decoder's or the
// converter's error, never a crash or an allocation beyond what the data yields.
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioConverterError.hpp"
#include "fuzz/FuzzInputFile.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/core/PlatformError.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInputFile input(data, size, "input.audio");
    try {
        platform::audio::AudioFile file(input.path());
        (void)norvox::AudioConverter().resampleAudioFile(file);
    } catch (const platform::PlatformError&) {
    } catch (const norvox::AudioConverterError&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

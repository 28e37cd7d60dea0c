// Fuzz target: one output line of the now-playing helper, as the application reads it. A
// malformed line is an unknown state, never a crash.
#include "ParlixShell/Media/MediaRemoteBridge.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)parlix::MediaRemoteBridge::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

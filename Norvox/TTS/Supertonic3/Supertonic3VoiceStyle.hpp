#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvox {

// A loaded voice style: both components flattened row-major with their dims. A plain value.
struct Supertonic3VoiceStyle {
    std::string name;             // the file's base name (M1 for M1.json)
    std::vector<float> ttlValues; // style_ttl, 50 × 256 values in a well-formed file
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues; // style_dp, 8 × 16 values in a well-formed file
    std::vector<std::int64_t> dpDims;

    // Reads and checks a voice-style file. Throws Supertonic3Error: voiceStyleLoadFailed for a
    // file that cannot be read or decoded ("decode: ..."), voiceStyleShapeMismatch for dims other
    // than [1, 50, 256] (style_ttl, checked first) and [1, 8, 16] (style_dp).
    static Supertonic3VoiceStyle load(const std::filesystem::path& url, platform::files::FileSystem& files);
};

} // namespace norvox

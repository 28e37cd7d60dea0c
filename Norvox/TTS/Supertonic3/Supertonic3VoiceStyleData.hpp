#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The contents of a voice-style file ("voice_styles/<name>.json"): its two style components.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data; // "data": batch, rows, columns
        std::vector<std::int64_t> dims;                    // "dims": the tensor shape
        std::string type;                                  // "type": carried along, never read
    };

    Component styleTtl; // "style_ttl"
    Component styleDp;  // "style_dp"

    // Throws the JSON library's error for malformed text, a missing key or a value of the wrong
    // type (numbers beyond the float range included).
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;
};

} // namespace norvox

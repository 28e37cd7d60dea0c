#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The voice-enhancement processing chunk.
enum class LocalVqeChunk { realtime16ms, batch256ms };

inline constexpr std::array allLocalVqeChunks{LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};

constexpr std::string_view rawValue(LocalVqeChunk value) {
    switch (value) {
    case LocalVqeChunk::realtime16ms: return "16ms";
    case LocalVqeChunk::batch256ms: return "256ms";
    }
    return {};
}

// Microphone samples one model call consumes: 256 (16 ms) or 4096 (256 ms).
constexpr int samplesPerCall(LocalVqeChunk value) { return value == LocalVqeChunk::realtime16ms ? 256 : 4096; }

// 256-sample frames one model call consumes: 1 or 16.
constexpr int framesPerCall(LocalVqeChunk value) { return samplesPerCall(value) / 256; }

// The case whose raw value is exactly `text`.
constexpr std::optional<LocalVqeChunk> localVqeChunkFromRawValue(std::string_view text) {
    for (auto value : allLocalVqeChunks) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox

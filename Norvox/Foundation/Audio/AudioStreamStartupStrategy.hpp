#pragma once

namespace norvox {

// What an AudioStream does before its first full chunk exists: start with one overlap of
// silence, hand out growing chunks of one hop more each, or wait for a full chunk.
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

} // namespace norvox

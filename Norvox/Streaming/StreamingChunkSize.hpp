#pragma once

#include <array>
#include <string_view>

namespace norvox {

// The window sizes of the end-of-utterance streaming model. Each size fixes how many samples
// the encoder reads per step (the window), how far the window then moves (the shift), how many
// mel frames one window gives, how many encoder frames of it are decoded and how large the
// encoder's pre-encode cache is. The values are constants of the model variants, not derived at
// run time; a decoded encoder frame lasts shift / validOutputLen: 40 ms for ms160, 80 ms else.
// Pure functions, safe from any thread.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

inline constexpr std::array allStreamingChunkSizes{StreamingChunkSize::ms160, StreamingChunkSize::ms320,
                                                   StreamingChunkSize::ms1280};

// Samples (16 kHz) the encoder reads per step: 2560, 10080, 20480.
int chunkSamples(StreamingChunkSize size);
// Samples the window advances after each step: 1280, 5120, 20480.
int shiftSamples(StreamingChunkSize size);
// Mel frames of one window (chunkSamples / 160 + 1): 17, 64, 129.
int melFrames(StreamingChunkSize size);
// Encoder frames decoded per step: 2, 4, 16.
int validOutputLen(StreamingChunkSize size);
// Mel frames held in the encoder's pre-encode cache: 16, 9, 16.
int preCacheSize(StreamingChunkSize size);
// The window's length in milliseconds (chunkSamples / 16): 160, 630 (not 320), 1280.
int durationMs(StreamingChunkSize size);
// The model variant's folder: "160ms", "320ms", "1280ms".
std::string_view modelSubdirectory(StreamingChunkSize size);

} // namespace norvox

#pragma once

namespace platform::whisper {

// How the decoder picks the next token: greedy takes the most likely token (sampling from
// the softened distribution only on temperature fallback).
enum class SamplingStrategy { greedy };

} // namespace platform::whisper

#pragma once

namespace platform::whisper {

// How a model is loaded into a context.
struct ContextParams {
    bool useGpu = true; // ask for a GPU backend; the CPU runtime has none and ignores it
};

} // namespace platform::whisper

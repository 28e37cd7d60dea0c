#pragma once

namespace norvox {

// A namespace type of the chunked diarizer's public surface; it declares nothing.
struct CoreMLDiarizer {
    CoreMLDiarizer() = delete;
};

} // namespace norvox

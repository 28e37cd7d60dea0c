#include "Norvox/ASR/TDT/ASRError.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"

namespace norvox {

// Audio longer than one window is cut into overlapping windows decoded on a pool of clones;
// until that road is built here, such audio is refused with a processing error.
ASRResult AsrManager::transcribeLongAudio(const AudioSampleSource&, std::int64_t, std::chrono::steady_clock::time_point,
                                          std::optional<Language>, const platform::CancellationToken&) {
    throw ASRError::processingFailed("Long-audio transcription is not available yet");
}

} // namespace norvox

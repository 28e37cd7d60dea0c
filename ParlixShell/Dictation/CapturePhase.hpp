#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlix {

// Where the one capture of the application stands (see CaptureSession).
enum class CapturePhase {
    idle,         // nothing in flight; a press may start a recording
    arming,       // a ticket is out; permission and the opening of the device are awaited
    recording,    // the microphone answered for the current ticket; audio is captured
    stopping,     // the capture is stopped; the audio is tested for silence and sealed
    transcribing, // the draft is sealed and its recognition runs
};

inline constexpr std::array allCapturePhases{CapturePhase::idle, CapturePhase::arming, CapturePhase::recording,
                                             CapturePhase::stopping, CapturePhase::transcribing};

std::string_view rawValue(CapturePhase phase);
std::optional<CapturePhase> capturePhaseFromRawValue(std::string_view raw);

} // namespace parlix

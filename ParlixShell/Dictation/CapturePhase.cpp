/*
 * Turns capture phases into words and back; the reverse lookup compares against the forward
 * mapping, so the two cannot disagree.
 */
#include "ParlixShell/Dictation/CapturePhase.hpp"

namespace parlix {

std::string_view rawValue(CapturePhase phase) {
    switch (phase) {
    case CapturePhase::idle: return "idle";
    case CapturePhase::arming: return "arming";
    case CapturePhase::recording: return "recording";
    case CapturePhase::stopping: return "stopping";
    case CapturePhase::transcribing: return "transcribing";
    }
    // Reached only by a value outside the enumeration.
    return "idle";
}

std::optional<CapturePhase> capturePhaseFromRawValue(std::string_view raw) {
    for (auto phase : allCapturePhases) {
        if (rawValue(phase) == raw) return phase;
    }
    return std::nullopt;
}

} // namespace parlix

/*
 * Moves the capture from idle through arming, recording, stopping and transcribing back to idle.
 * Calls that do not fit the current phase leave it unchanged.
 */
#include "ParlixShell/Dictation/CaptureSession.hpp"

namespace parlix {

StartDecision CaptureSession::request(CaptureRoute route) {
    switch (phase_) {
    case CapturePhase::idle:
        ++counter_;
        route_ = route;
        pending_ = Pending{counter_, route};
        phase_ = CapturePhase::arming;
        return StartDecision::start(counter_);
    case CapturePhase::arming: return StartDecision::refuse("микрофон ещё открывается");
    case CapturePhase::recording: return StartDecision::stop();
    case CapturePhase::stopping: return StartDecision::refuse("прошлая запись ещё закрывается");
    case CapturePhase::transcribing: return StartDecision::refuse("идёт распознавание прошлой записи");
    }
    return StartDecision::refuse("идёт распознавание прошлой записи");
}

// If ticket 1 was settled and ticket 2 is pending, a late answer for 1 returns false and changes
// nothing.
bool CaptureSession::armed(std::uint64_t ticket) {
    if (phase_ != CapturePhase::arming || !pending_ || pending_->ticket != ticket) return false;
    phase_ = CapturePhase::recording;
    pending_.reset();
    return true;
}

CaptureRoute CaptureSession::stopping() {
    // A stop while arming leaves the ticket pending, but `armed` then refuses it because the phase
    // has moved on.
    if (phase_ == CapturePhase::arming || phase_ == CapturePhase::recording) phase_ = CapturePhase::stopping;
    return route_;
}

void CaptureSession::beginTranscribing() {
    if (phase_ == CapturePhase::stopping) phase_ = CapturePhase::transcribing;
}

void CaptureSession::settle() {
    pending_.reset();
    phase_ = CapturePhase::idle;
}

void CaptureSession::settle(std::uint64_t ticket) {
    if (!pending_ || pending_->ticket != ticket) return;
    pending_.reset();
    // A refusal arriving after such a stop clears the ticket without pulling the later phase back
    // to idle.
    if (phase_ == CapturePhase::arming) phase_ = CapturePhase::idle;
}

} // namespace parlix

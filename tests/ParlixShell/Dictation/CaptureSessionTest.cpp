/*
 * Checks the state machine that takes one dictation from idle through arming, recording, stopping
 * and transcribing back to idle. A request made while idle issues a numbered ticket, and the
 * session records once armed() brings that same number back. The tables start a session in a given
 * phase through sessionIn, make one call and compare the phase that follows. Together they pin
 * down that a call arriving in the wrong phase, or with an outdated ticket, leaves the session
 * where it was.
 */
#include "ParlixShell/Dictation/CaptureSession.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace parlix;

namespace {

// A session brought to `phase` the way the application gets there, with ticket 1.
CaptureSession sessionIn(CapturePhase phase) {
    CaptureSession session;
    // The calls run in the order of the phases, and each return stops right after the call that
    // enters the wanted one. Transcribing is what remains at the end.
    if (phase == CapturePhase::idle) return session;
    session.request(CaptureRoute::dictation);
    if (phase == CapturePhase::arming) return session;
    session.armed(1);
    if (phase == CapturePhase::recording) return session;
    session.stopping();
    if (phase == CapturePhase::stopping) return session;
    session.beginTranscribing();
    return session;
}

struct RequestRow {
    CapturePhase before;
    StartDecision answer;
    CapturePhase after;
    std::uint64_t counter;
};

} // namespace

TEST(CaptureSessionTest, RequestInEveryPhase) {
    // Only the idle row issues a ticket. The other rows show counter 1 because sessionIn has
    // already spent it, so a refusal or a stop does not raise the counter. During recording the
    // answer is stop but the phase stays; the caller still has to call stopping().
    const RequestRow rows[] = {
        {CapturePhase::idle, StartDecision::start(1), CapturePhase::arming, 1},
        {CapturePhase::arming, StartDecision::refuse("микрофон ещё открывается"), CapturePhase::arming, 1},
        {CapturePhase::recording, StartDecision::stop(), CapturePhase::recording, 1},
        {CapturePhase::stopping, StartDecision::refuse("прошлая запись ещё закрывается"), CapturePhase::stopping, 1},
        {CapturePhase::transcribing, StartDecision::refuse("идёт распознавание прошлой записи"),
         CapturePhase::transcribing, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(rawValue(row.before));
        auto session = sessionIn(row.before);
        EXPECT_EQ(session.request(CaptureRoute::dictation), row.answer);
        EXPECT_EQ(session.phase(), row.after);
        EXPECT_EQ(session.counter(), row.counter);
    }
}

TEST(CaptureSessionTest, FirstRequestPendsTicketOneAndTheNextCycleTicketTwo) {
    CaptureSession session;
    session.request(CaptureRoute::dictation);
    ASSERT_EQ(session.pending(), (CaptureSession::Pending{1, CaptureRoute::dictation}));
    session.armed(1);
    session.stopping();
    session.beginTranscribing();
    session.settle();
    // Settling ends the cycle without resetting the counter, so an answer meant for ticket 1
    // cannot match the second cycle.
    EXPECT_EQ(session.request(CaptureRoute::dictation), StartDecision::start(2));
    EXPECT_EQ(session.pending(), (CaptureSession::Pending{2, CaptureRoute::dictation}));
}

TEST(CaptureSessionTest, ArmedOnlyForThePendingTicketWhileArming) {
    auto session = sessionIn(CapturePhase::arming);
    EXPECT_FALSE(session.armed(2));
    EXPECT_EQ(session.phase(), CapturePhase::arming);
    EXPECT_TRUE(session.armed(1));
    EXPECT_EQ(session.phase(), CapturePhase::recording);
    EXPECT_FALSE(session.pending().has_value());
    EXPECT_FALSE(session.armed(1)) << "the pending ticket is gone";
    EXPECT_EQ(session.phase(), CapturePhase::recording);

    auto settled = sessionIn(CapturePhase::arming);
    // Settling drops the pending ticket, so a microphone that opens too late cannot start a
    // recording nobody waits for.
    settled.settle();
    EXPECT_FALSE(settled.armed(1)) << "a late answer after a forced settle";
    EXPECT_EQ(settled.phase(), CapturePhase::idle);
}

TEST(CaptureSessionTest, StoppingAndTranscribingMoveOnlyFromTheirPhases) {
    const std::pair<CapturePhase, CapturePhase> stoppingRows[] = {
        {CapturePhase::idle, CapturePhase::idle},
        {CapturePhase::arming, CapturePhase::stopping},
        {CapturePhase::recording, CapturePhase::stopping},
        {CapturePhase::stopping, CapturePhase::stopping},
        {CapturePhase::transcribing, CapturePhase::transcribing},
    };
    for (auto [before, after] : stoppingRows) {
        SCOPED_TRACE(rawValue(before));
        auto session = sessionIn(before);
        // The route comes back even where the phase does not move, including the idle row, where
        // no request was made.
        EXPECT_EQ(session.stopping(), CaptureRoute::dictation);
        EXPECT_EQ(session.phase(), after);
    }
    for (auto phase : allCapturePhases) {
        SCOPED_TRACE(rawValue(phase));
        auto session = sessionIn(phase);
        session.beginTranscribing();
        EXPECT_EQ(session.phase(), phase == CapturePhase::stopping ? CapturePhase::transcribing : phase);
    }
}

TEST(CaptureSessionTest, ForcedSettleReturnsEveryPhaseToIdle) {
    for (auto phase : allCapturePhases) {
        SCOPED_TRACE(rawValue(phase));
        auto session = sessionIn(phase);
        session.settle();
        EXPECT_EQ(session.phase(), CapturePhase::idle);
        EXPECT_FALSE(session.pending().has_value());
        EXPECT_FALSE(session.writesToFile());
    }
}

TEST(CaptureSessionTest, SettleForATicketActsOnlyWhileThatTicketPends) {
    CaptureSession session;
    // Uses up tickets 1 to 3, so that settle(3) below carries a number that was once valid but is
    // now outdated.
    for (int i = 0; i < 3; ++i) {
        session.request(CaptureRoute::dictation);
        session.settle();
    }
    session.request(CaptureRoute::dictation); // ticket 4 pends
    session.settle(3);
    EXPECT_EQ(session.phase(), CapturePhase::arming);
    EXPECT_EQ(session.pending(), (CaptureSession::Pending{4, CaptureRoute::dictation}));
    session.settle(4);
    EXPECT_EQ(session.phase(), CapturePhase::idle);
    EXPECT_FALSE(session.pending().has_value());

    auto recording = sessionIn(CapturePhase::recording);
    // Arming consumed ticket 1, so a settle that names it must not cut the running recording
    // short; settle() without a number would.
    recording.settle(1);
    EXPECT_EQ(recording.phase(), CapturePhase::recording) << "no ticket pends once armed";
}

TEST(CaptureSessionTest, PhaseRawValuesRoundTrip) {
    for (auto phase : allCapturePhases)
        EXPECT_EQ(capturePhaseFromRawValue(rawValue(phase)), phase);
    EXPECT_EQ(rawValue(CapturePhase::transcribing), "transcribing");
    // Text that matches no phase gives an empty result, not a default phase.
    EXPECT_FALSE(capturePhaseFromRawValue("Idle").has_value());
}

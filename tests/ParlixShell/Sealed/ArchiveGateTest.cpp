#include "ParlixShell/Sealed/ArchiveGate.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/auth/FakeOwnerAuthenticator.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

using namespace parlix;

namespace {

class ArchiveGateTest : public ::testing::Test {
protected:
    double now() const { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); }
    double openUntil() const { return home.settings.number("archive_open_until", 0); }

    // Asks to unlock and records every answer `then` receives.
    void unlock() {
        home.gate.unlock("reason", [this](bool open) { answers.push_back(open); });
    }
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    std::shared_ptr<platform::auth::FakeOwnerAuthenticator> auth =
        std::make_shared<platform::auth::FakeOwnerAuthenticator>();
    testsupport::SealedHome home{&queue, auth};
    std::vector<bool> answers;
};

} // namespace

TEST_F(ArchiveGateTest, AnAuthenticationOpensTheArchiveFor900Seconds) {
    EXPECT_FALSE(home.gate.isOpen());
    const double start = now();
    unlock();
    EXPECT_TRUE(home.gate.asking());
    EXPECT_EQ(auth->lastReason(), "reason");
    EXPECT_EQ(auth->lastCancelTitle(), home.i18n.t("dock.cancel"));
    ASSERT_TRUE(auth->answer(true));
    EXPECT_TRUE(answers.empty()); // the answer reaches the gate through the main queue
    queue.runUntilIdle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_FALSE(home.gate.asking());
    EXPECT_EQ(openUntil(), start + 900);
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"архив: доступ открыт на 900 с"});

    clock.advance(899);
    home.gate.touch();
    EXPECT_EQ(openUntil(), start + 1799);
    Settings reread(home.settingsFile()); // a restart within the window keeps it open
    EXPECT_TRUE(
        ArchiveGate({.settings = reread, .i18n = home.i18n, .authenticator = auth, .mainQueue = queue}).isOpen());
    EXPECT_TRUE(home.gate.isOpen());
    clock.advance(900); // exactly at the end: closed
    EXPECT_FALSE(home.gate.isOpen());
    home.gate.touch(); // a window that has run out is not extended
    EXPECT_EQ(openUntil(), start + 1799);
}

TEST_F(ArchiveGateTest, OnePromptServesTwoQuickRequests) {
    unlock();
    unlock();
    EXPECT_EQ(auth->prompts(), 1);
    ASSERT_TRUE(auth->answer(true));
    queue.runUntilIdle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    // Now open: a further request answers at once and extends the window.
    clock.advance(100);
    unlock();
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(openUntil(), now() + 900);
    EXPECT_EQ(auth->prompts(), 1);
}

TEST_F(ArchiveGateTest, RefusedAndUnavailablePromptsAreLogged) {
    struct Case {
        std::optional<std::string> failure;
        std::string log;
    };
    for (const auto& c : {Case{"отменено", "архив: доступ не открыт — отменено"},
                          Case{std::nullopt, "архив: доступ не открыт — подтверждения не было"}}) {
        home.clearLog();
        answers.clear();
        unlock();
        ASSERT_TRUE(auth->answer(false, c.failure));
        queue.runUntilIdle();
        EXPECT_EQ(answers, std::vector<bool>{false});
        EXPECT_EQ(home.logLines(), std::vector<std::string>{c.log});
        EXPECT_FALSE(home.gate.isOpen());
    }

    for (const auto& c : {Case{"no display", "архив: подтверждение присутствия недоступно — no display"},
                          Case{std::nullopt, "архив: подтверждение присутствия недоступно — причина не названа"}}) {
        home.clearLog();
        answers.clear();
        auth->setAvailable(false, c.failure);
        unlock();
        queue.runUntilIdle();
        EXPECT_TRUE(answers.empty()); // then is never called
        EXPECT_FALSE(home.gate.asking());
        EXPECT_EQ(home.logLines(), std::vector<std::string>{c.log});
    }
    EXPECT_EQ(auth->prompts(), 2);
}

TEST_F(ArchiveGateTest, WithTheLockOffEverythingIsOpen) {
    home.settings.set("archive_lock", false);
    home.settings.set("archive_open_until", 5.0);
    EXPECT_TRUE(home.gate.isOpen());
    unlock();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(openUntil(), 5.0);
    EXPECT_EQ(auth->prompts(), 0);
    home.gate.touch();
    EXPECT_EQ(openUntil(), now() + 900);
}

TEST_F(ArchiveGateTest, SwitchingTheLockResetsTheWindow) {
    // Off while closed: the owner is asked first; a cancel keeps the lock on.
    home.gate.setLock(false, "reason");
    EXPECT_EQ(auth->prompts(), 1);
    ASSERT_TRUE(auth->answer(false));
    queue.runUntilIdle();
    EXPECT_TRUE(home.settings.boolean("archive_lock", true));

    home.gate.setLock(false, "reason");
    ASSERT_TRUE(auth->answer(true));
    queue.runUntilIdle();
    EXPECT_FALSE(home.settings.boolean("archive_lock", true));
    EXPECT_EQ(openUntil(), ArchiveGate::distantPast);

    // Touches while off do not leave the archive open once the lock is on again.
    home.gate.touch();
    home.gate.setLock(true, "reason");
    EXPECT_TRUE(home.settings.boolean("archive_lock", false));
    EXPECT_FALSE(home.gate.isOpen());
    EXPECT_EQ(auth->prompts(), 2);

    // Off while open needs no prompt; switching to the current state changes nothing.
    home.settings.set("archive_open_until", now() + 10);
    home.gate.setLock(true, "reason");
    EXPECT_EQ(openUntil(), now() + 10);
    home.gate.setLock(false, "reason");
    EXPECT_FALSE(home.settings.boolean("archive_lock", true));
    EXPECT_EQ(auth->prompts(), 2);
}

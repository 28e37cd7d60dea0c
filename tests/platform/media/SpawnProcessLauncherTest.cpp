/*
 * Checks how child processes are started, what they inherit and how they are ended, using small
 * system programs as children. Each launch is given handlers from a Collected object, which
 * gathers output and exit status under a lock while the test waits on a condition variable. The
 * returned child object controls the process: terminate() asks it to end, and destroying the
 * object kills it.
 */
#include "platform/media/SpawnProcessLauncher.hpp"

#include "platform/core/PlatformError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::media;

namespace {

// Collects a child's output and end; waits are bounded so that a fault fails instead of hanging.
class Collected {
public:
    // The handlers capture this object, so it has to outlive the child. The tests declare it
    // before the child object, which is therefore destroyed first.
    ChildHandlers handlers() {
        return {
            .onOutput =
                [this](std::string bytes) {
                    std::lock_guard lock(mutex_);
                    // An empty piece of output stands for end of file, so it sets a flag and adds
                    // no text.
                    if (bytes.empty()) {
                        endOfFile_ = true;
                    } else {
                        output_ += bytes;
                    }
                    changed_.notify_all();
                },
            .onExit =
                [this](int status) {
                    std::lock_guard lock(mutex_);
                    status_ = status;
                    changed_.notify_all();
                },
        };
    }
    // The output once the child has ended and closed it.
    std::string outputAfterEnd() {
        std::unique_lock lock(mutex_);
        // End of file and exit are reported by separate handlers, so both are awaited without
        // relying on their order. After a time-out the test is marked as failed and the output so
        // far is returned.
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return endOfFile_ && status_; }));
        return output_;
    }
    // The wait status once the child has ended (its output may still be open).
    int status() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return status_.has_value(); }));
        // After a time-out there is no status, and -1 takes its place.
        return status_.value_or(-1);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool endOfFile_ = false;
    std::optional<int> status_;
};

} // namespace

TEST(SpawnProcessLauncherTest, ArgumentsReachTheChildAsGivenWithoutAShell) {
    SpawnProcessLauncher launcher;
    Collected collected;
    // echo joins its arguments with single spaces. The double space, the unexpanded star and the
    // kept quotes therefore show that nothing split or interpreted them.
    auto child = launcher.launch({"/bin/echo", {"a  b", "$(touch /tmp/x); `id`", "'q'", "*"}}, collected.handlers());
    EXPECT_GT(child->pid(), 0);
    EXPECT_EQ(collected.outputAfterEnd(), "a  b $(touch /tmp/x); `id` 'q' *\n");
    // The handler delivers a raw wait status, which has to be taken apart with the W macros.
    EXPECT_TRUE(WIFEXITED(collected.status()));
    EXPECT_EQ(WEXITSTATUS(collected.status()), 0);
}

TEST(SpawnProcessLauncherTest, TheChildGetsNullInputNullErrorsTheExtraEnvironmentAndNoOtherDescriptors) {
    int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor from 50 upwards, which is why the check below
    // accepts 50 or more.
    int stray = ::fcntl(opened, F_DUPFD, 50); // deliberately not close-on-exec, above ls's own
    ::close(opened);
    ASSERT_GE(stray, 50);
    SpawnProcessLauncher launcher(std::map<std::string, std::string>{{"PARLIX_LAUNCH_PROBE", "yes"}});
    {
        Collected collected;
        // cat copies its input until end of file. It can only finish without output if its input
        // ends at once.
        auto child = launcher.launch({"/bin/cat", {}}, collected.handlers());
        EXPECT_EQ(collected.outputAfterEnd(), "") << "standard input is empty";
    }
    {
        Collected collected;
        auto child = launcher.launch({"/bin/ls", {"/nonexistent-folder"}}, collected.handlers());
        EXPECT_EQ(collected.outputAfterEnd(), "") << "the error goes to the null device";
        // The failure status shows that ls did meet the error, so the silence above is not that of
        // a successful run.
        EXPECT_NE(WEXITSTATUS(collected.status()), 0);
    }
    {
        Collected collected;
        auto child = launcher.launch({"/usr/bin/env", {}}, collected.handlers());
        // The added line break lets the search match a whole line even when the variable is
        // printed first.
        EXPECT_NE(("\n" + collected.outputAfterEnd()).find("\nPARLIX_LAUNCH_PROBE=yes\n"), std::string::npos);
    }
    {
        Collected collected;
        // ls lists the descriptors of its own process, one per line because its output is not a
        // terminal. An inherited stray one would appear as its number.
        auto child = launcher.launch({"/bin/ls", {"/proc/self/fd"}}, collected.handlers());
        std::istringstream listed(collected.outputAfterEnd());
        for (std::string entry; std::getline(listed, entry);)
            EXPECT_NE(entry, std::to_string(stray));
    }
    ::close(stray);
}

TEST(SpawnProcessLauncherTest, AProgramThatCannotStartIsAnError) {
    SpawnProcessLauncher launcher;
    Collected collected;
    // The failed start is reported by launch() itself as an exception with the system's error
    // code, so the handlers are not needed to learn of it.
    try {
        launcher.launch({"/nonexistent/program", {}}, collected.handlers());
        FAIL() << "launched";
    } catch (const platform::PlatformError& error) {
        EXPECT_TRUE(error.is(platform::ErrorDomain::posix, ENOENT)) << error.what();
    }
}

TEST(SpawnProcessLauncherTest, TerminateEndsTheChildAndDroppingEndsAStubbornOne) {
    SpawnProcessLauncher launcher;
    Collected asked;
    auto child = launcher.launch({"/bin/sleep", {"30"}}, asked.handlers());
    child->terminate();
    EXPECT_TRUE(WIFSIGNALED(asked.status()));
    EXPECT_EQ(WTERMSIG(asked.status()), SIGTERM);
    child->terminate(); // after the end: nothing happens

    Collected dropped;
    auto stubborn = launcher.launch({"/bin/sleep", {"30"}}, dropped.handlers());
    // Dropping the object uses SIGKILL, which a program can neither catch nor ignore. The exit
    // handler still has to run, since status() waits for it.
    stubborn.reset();
    EXPECT_TRUE(WIFSIGNALED(dropped.status())) << "the child was ended before the object went";
    EXPECT_EQ(WTERMSIG(dropped.status()), SIGKILL);
}

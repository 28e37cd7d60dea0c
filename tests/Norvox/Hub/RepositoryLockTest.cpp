#include "Norvox/Hub/RepositoryLock.hpp"

#include "platform/core/CancellationError.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using norvox::RepositoryLock;

TEST(RepositoryLockTest, OneHolderPerFolderReentrantOnItsThread) {
    auto& files = platform::files::FileSystem::standard();
    const auto none = platform::CancellationToken::none();
    testsupport::TempDir root;
    const auto folder = root.path() / "models" / "repo";
    std::atomic<bool> entered{false};
    std::thread other;
    {
        RepositoryLock outer(folder, none, files);
        RepositoryLock inner(folder / "." / "", none, files);
        RepositoryLock unrelated(root.path() / "models" / "other", none, files);
        other = std::thread([&] {
            RepositoryLock waiting(folder, none, files);
            entered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(entered.load());

        platform::CancellationToken token;
        std::thread cancelled([&] { EXPECT_THROW(RepositoryLock(folder, token, files), platform::CancellationError); });
        token.cancel();
        cancelled.join();
    }
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(std::filesystem::exists(root.path() / "models" / ".repo.lock"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".lock"));
}

// Another program sees the lock file: an outside flock waits for the holder, and the holder
// waits for an outside flock (until cancelled).
TEST(RepositoryLockTest, TheLockFileExcludesOtherProcesses) {
    auto& files = platform::files::FileSystem::standard();
    const auto none = platform::CancellationToken::none();
    testsupport::TempDir root;
    const auto folder = root.path() / "models" / "repo";
    const auto lockPath = root.path() / "models" / ".repo.lock";
    auto outsideLock = [&] {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        ::close(fd);
        return -1;
    };
    {
        RepositoryLock held(folder, none, files);
        EXPECT_EQ(outsideLock(), -1) << "a separate open of the lock file must not get it";
    }
    int outside = outsideLock();
    ASSERT_GE(outside, 0) << "released with the last holder";

    platform::CancellationToken token;
    std::atomic<bool> entered{false};
    std::thread waiting([&] {
        EXPECT_THROW(
            {
                RepositoryLock blocked(folder, token, files);
                entered = true;
            },
            platform::CancellationError);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    token.cancel();
    waiting.join();
    EXPECT_FALSE(entered.load());
    ::close(outside);
    RepositoryLock again(folder, none, files); // neither the cancelled wait nor the outside holder left it taken
}

#include "Norvox/Hub/RepositoryLock.hpp"

#include "platform/core/CancellationError.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using norvox::RepositoryLock;

TEST(RepositoryLockTest, OneHolderPerFolderReentrantOnItsThread) {
    testsupport::TempDir root;
    const auto folder = root.path() / "models" / "repo";
    std::atomic<bool> entered{false};
    std::thread other;
    {
        RepositoryLock outer(folder);
        RepositoryLock inner(folder / "." / "");
        RepositoryLock unrelated(root.path() / "models" / "other");
        other = std::thread([&] {
            RepositoryLock waiting(folder);
            entered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(entered.load());

        platform::CancellationToken token;
        std::thread cancelled([&] { EXPECT_THROW(RepositoryLock(folder, token), platform::CancellationError); });
        token.cancel();
        cancelled.join();
    }
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(std::filesystem::exists(root.path() / "models" / ".repo.lock"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".lock"));
}

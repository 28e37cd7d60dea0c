/*
 * Tests a key store wrapper that looks for an existing key and adds a new one only while holding a
 * lock file, so that two processes starting together end up with one key. The wrapper is put over
 * a store that overwrites, a memory store whose answers are scripted, and a store of files. The
 * tests take the same lock through a file handle of their own to play the other process.
 */
#include "platform/keystore/CreationLockedKeyStore.hpp"

#include "platform/core/Files.hpp"
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/keystore/MemoryKeyStore.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

using namespace platform::keystore;
using namespace std::chrono_literals;

namespace {

// Replaces a matching item on add, as the Secret Service does.
class ReplacingKeyStore final : public KeyStore {
public:
    ReadResult read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto found = items_.find({service, account});
        if (found == items_.end()) return {};
        return {KeyStoreStatus::success, found->second, {}};
    }
    // Overwrites and reports success each time, so a `duplicateItem` seen in the test can only
    // come from the wrapper.
    int add(const KeyItem& item) override {
        std::lock_guard lock(mutex_);
        items_[{item.service, item.account}] = item.data;
        return KeyStoreStatus::success;
    }

private:
    // Needed because the waiting `add` runs on another thread while the test uses the same store.
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

// The fill byte tells the keys apart: `keyItem(1)` and `keyItem(2)` share service and account and
// differ only in data.
KeyItem keyItem(std::uint8_t fill) { return KeyItem{"svc", "acct", "label", std::vector<std::uint8_t>(32, fill)}; }

} // namespace

TEST(CreationLockedKeyStore, AKeyStoredWhileWaitingForTheLockIsKeptNotReplaced) {
    testsupport::TempDir dir;
    const auto lockPath = dir / "data" / ".root.lock";
    auto shared = std::make_shared<ReplacingKeyStore>();
    CreationLockedKeyStore second(shared, lockPath);

    // The first process holds the lock while it stores its key.
    platform::files::createDirectories(lockPath.parent_path());
    auto first = platform::files::FileSystem::standard().open(
        lockPath, {.access = platform::files::Access::readWrite, .create = true});
    ASSERT_TRUE(first->tryLock());
    auto waiting = std::async(std::launch::async, [&] { return second.add(keyItem(2)); });
    // Still not finished after 100 ms, so the second `add` is held up by the lock.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    shared->add(keyItem(1));
    // Closing the file releases the lock. This must follow the `add` of key 1, so that the waiting
    // call finds that key once it gets its turn.
    first.reset();

    EXPECT_EQ(waiting.get(), KeyStoreStatus::duplicateItem);
    EXPECT_EQ(shared->read("svc", "acct").data, keyItem(1).data);
}

TEST(CreationLockedKeyStore, AddsOnlyWhatIsMissingAndRefusesWhenTheLockStaysTaken) {
    testsupport::TempDir dir;
    const auto lockPath = dir / ".root.lock";
    auto memory = std::make_shared<MemoryKeyStore>();
    CreationLockedKeyStore store(memory, lockPath, platform::files::FileSystem::standard(),
                                 {.wait = 50ms, .poll = 5ms});
    EXPECT_EQ(store.add(keyItem(1)), KeyStoreStatus::success);
    EXPECT_EQ(store.read("svc", "acct").data, keyItem(1).data);
    EXPECT_EQ(store.add(keyItem(2)), KeyStoreStatus::duplicateItem);
    EXPECT_EQ(memory->addCount(), 1);

    // A store that refuses to say whether the key exists gets no new key.
    memory->scriptRead(KeyStoreStatus::interactionNotAllowed);
    EXPECT_EQ(store.add(KeyItem{"svc", "other", "label", {1}}), KeyStoreStatus::interactionNotAllowed);
    // Reads answer normally again, so the refusal below is due to the lock alone.
    memory->scriptRead(std::nullopt);

    // Opened without `create`: the lock file is still there from the earlier adds.
    auto holder =
        platform::files::FileSystem::standard().open(lockPath, {.access = platform::files::Access::readWrite});
    ASSERT_TRUE(holder->tryLock());
    // The lock is never released here, so `add` gives up after its 50 ms wait, and the unchanged
    // count shows that nothing was stored without the lock.
    EXPECT_EQ(store.add(KeyItem{"svc", "other", "label", {1}}), KeyStoreStatus::io);
    EXPECT_EQ(memory->addCount(), 1);
}

TEST(CreationLockedKeyStore, TellsTheFileAKeyWentTo) {
    testsupport::TempDir dir;
    auto files = std::make_shared<FileKeyStore>(dir / "keys");
    CreationLockedKeyStore store(files, dir / ".root.lock");
    ASSERT_EQ(store.add(keyItem(3)), KeyStoreStatus::success);
    EXPECT_EQ(store.fileOf("svc", "acct"), files->itemPath("svc", "acct"));
    EXPECT_EQ(store.fileOf("svc", "other"), std::nullopt);
}

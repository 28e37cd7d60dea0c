/*
 * Tests the key store that keeps each item in its own private file. Adding must never replace a
 * key, must leave a whole key or none when killed midway, and must not let two names share a file.
 * Reading must tell a missing item from one it refuses, because a caller that sees `itemNotFound`
 * may make a new key and lose the use of the old one. Reading also clears staging files left by
 * killed writers, so several tests list the folder only after a read.
 */
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform::keystore;

namespace {

KeyItem itemOf(std::string service, std::string account, std::vector<std::uint8_t> data) {
    return KeyItem{std::move(service), std::move(account), "label", std::move(data)};
}

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
// `stat` follows links, so a link would show its target's mode.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace

TEST(FileKeyStore, StoresPrivatelyAndNeverReplaces) {
    testsupport::TempDir dir;
    FileKeyStore store(dir / "keys");
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::itemNotFound); // no folder yet

    std::vector<std::uint8_t> key(32, 0xAB);
    ASSERT_EQ(store.add(itemOf("svc", "acct", key)), KeyStoreStatus::success);
    auto read = store.read("svc", "acct");
    EXPECT_EQ(read.status, KeyStoreStatus::success);
    EXPECT_EQ(read.data, key);
    EXPECT_EQ(modeOf(dir / "keys"), 0700u);
    EXPECT_EQ(modeOf(store.itemPath("svc", "acct")), 0600u);

    // The second key has other bytes, so the read after it shows that the refusal left the first
    // key untouched.
    EXPECT_EQ(store.add(itemOf("svc", "acct", std::vector<std::uint8_t>(32, 1))), KeyStoreStatus::duplicateItem);
    EXPECT_EQ(store.read("svc", "acct").data, key);
    EXPECT_EQ(store.read("svc", "other").status, KeyStoreStatus::itemNotFound);
    // Only the one item file is left behind: no staged copies.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "keys"), {}), 1);
}

TEST(FileKeyStore, NamesStayInsideTheFolderAndApart) {
    testsupport::TempDir dir;
    FileKeyStore store(dir / "keys");
    // `..` would step out of the folder if used as it is, and `a/b` with `c` would meet `a` with
    // `b/c` if the parts were simply joined by a slash.
    const std::pair<std::string, std::string> names[] = {{"..", ".."}, {"a/b", "c"}, {"a", "b/c"}, {"a#b", "c"}};
    for (const auto& [service, account] : names) {
        auto path = store.itemPath(service, account);
        EXPECT_EQ(path.parent_path(), dir / "keys") << path;
        // Two names sharing a file would give `duplicateItem` here for the later one.
        EXPECT_EQ(store.add(itemOf(service, account, {std::uint8_t(service.size())})), KeyStoreStatus::success);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "keys"), {}), 4);
}

TEST(FileKeyStore, AnUnreadableStoreIsARefusalNotAMissingItem) {
    testsupport::TempDir dir;
    // With a plain file in the folder's place, opening an item fails because the parent is not a
    // directory, which differs from the item not existing. It has to come out as `io`.
    std::ofstream(dir / "keys") << "a file where the folder belongs";
    FileKeyStore store(dir / "keys");
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::io);
    EXPECT_EQ(store.add(itemOf("svc", "acct", {1, 2})), KeyStoreStatus::io);

    // An item path that is a folder cannot be read either.
    FileKeyStore other(dir / "other");
    std::filesystem::create_directories(other.itemPath("svc", "acct"));
    EXPECT_EQ(other.read("svc", "acct").status, KeyStoreStatus::io);
}

TEST(FileKeyStore, AKeyFileOrFolderOthersCouldHaveWrittenIsARefusal) {
    testsupport::TempDir dir;
    FileKeyStore store(dir / "keys");
    const auto item = store.itemPath("svc", "acct");
    ASSERT_EQ(store.add(itemOf("svc", "acct", {1, 2, 3})), KeyStoreStatus::success);
    ASSERT_EQ(store.read("svc", "acct").status, KeyStoreStatus::success);

    struct Case {
        const char* what;
        // Run only when its row's turn comes, since each change needs the fresh key file that the
        // previous round put back.
        std::function<void()> spoil;
        std::string reason; // the refusal's own words, which name the check and the path
    };
    // An ASSERT needs a function returning void, and a failure leaves only this lambda, not the
    // test.
    const auto setMode = [](const std::filesystem::path& path, mode_t mode) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // The modes each break one rule. 0644 gives others a read bit, 0620 gives the group a write
    // bit, and 0700 gives others nothing but has the owner's execute bit. For the folder, 0770 and
    // 0777 add write bits beyond the owner's.
    const Case cases[] = {
        {"a key file readable by others", [&] { setMode(item, 0644); },
         "the key file has permissions 0644 (only its owner may read or write it, and nobody run it): " +
             item.string()},
        {"a key file writable by the group", [&] { setMode(item, 0620); },
         "the key file has permissions 0620 (only its owner may read or write it, and nobody run it): " +
             item.string()},
        {"a key file that runs", [&] { setMode(item, 0700); },
         "the key file has permissions 0700 (only its owner may read or write it, and nobody run it): " +
             item.string()},
        {"a folder writable by the group", [&] { setMode(dir / "keys", 0770); },
         "the key folder has permissions 0770 (only its owner may write it): " + (dir / "keys").string()},
        {"a folder writable by anyone", [&] { setMode(dir / "keys", 0777); },
         "the key folder has permissions 0777 (only its owner may write it): " + (dir / "keys").string()},
        {"a link to a private key file",
         [&] {
             // The moved file keeps its private mode, so the link alone is the ground for refusal.
             std::filesystem::rename(item, dir / "elsewhere.key");
             std::filesystem::create_symlink(dir / "elsewhere.key", item);
         },
         "the key file is a symbolic link, not followed: " + item.string()},
        {"a named pipe",
         [&] {
             std::filesystem::remove(item);
             // Opening a pipe for reading normally blocks until a writer comes, so a store that
             // did not guard against this would hang here instead of failing.
             ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
         },
         "the key file is not a regular file: " + item.string()},
    };
    for (const auto& c : cases) {
        c.spoil();
        const auto refused = store.read("svc", "acct");
        EXPECT_EQ(refused.status, KeyStoreStatus::io) << c.what;
        EXPECT_EQ(refused.reason, c.reason) << c.what;
        // Puts the store back for the next row. Removing a path that does not exist is no error,
        // so the same steps serve each row. Removing a link leaves its target, which is why
        // `elsewhere.key` goes separately.
        std::filesystem::remove(item);
        std::filesystem::remove(dir / "elsewhere.key");
        setMode(dir / "keys", 0700);
        ASSERT_EQ(store.add(itemOf("svc", "acct", {1, 2, 3})), KeyStoreStatus::success) << c.what;
    }
    // A read-only key file is still the user's own.
    setMode(item, 0400);
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::success);

    // Another user's file or folder, which only the superuser can set up here.
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs the superuser";
    setMode(item, 0600);
    ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::io) << "a key file of another user";
    // The file goes back to its owner first, so that the next refusal can only be about the
    // folder.
    ASSERT_EQ(::chown(item.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((dir / "keys").c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::io) << "a folder of another user";
}

TEST(FileKeyStore, AKillAtAnyStepOfAddingLeavesNoSecondNameOfTheKey) {
    using platform::files::FaultInjectingFileSystem;
    const std::vector<std::uint8_t> key(32, 0x5C);
    // Hidden names are included, since the directory iterator leaves out only `.` and `..`;
    // staging files begin with a dot.
    const auto names = [](const std::filesystem::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        return found;
    };
    // Kills after 0, 1, 2, ... operations, until adding runs through without one.
    for (std::size_t steps = 0;; ++steps) {
        SCOPED_TRACE(steps);
        testsupport::TempDir dir;
        FaultInjectingFileSystem files;
        // The injected crash stops the store after `steps` file operations. The result of `add` is
        // ignored because a killed process would report nothing.
        files.crashAfter(steps);
        FileKeyStore(dir / "keys", files).add(itemOf("svc", "acct", key));
        const bool killed = files.crashed();

        // The next start finds the key or makes it again, and leaves only its file.
        FileKeyStore store(dir / "keys");
        // Only a missing key is made again. Any other failure falls through to the data check
        // below and fails there.
        if (store.read("svc", "acct").status == KeyStoreStatus::itemNotFound) {
            ASSERT_EQ(store.add(itemOf("svc", "acct", key)), KeyStoreStatus::success);
        }
        EXPECT_EQ(store.read("svc", "acct").data, key);
        // Compared after the read or add above, which is what clears the leftovers. A staged copy
        // or second link would show as an extra name.
        EXPECT_EQ(names(dir / "keys"), std::vector<std::string>{store.itemPath("svc", "acct").filename().string()});
        // The first run without a kill has passed every operation, so the loop covers each step
        // without a fixed number of them.
        if (!killed) break;
    }
}

TEST(FileKeyStore, OnlyStagingThatNoWriterHoldsIsSwept) {
    testsupport::TempDir dir;
    FileKeyStore store(dir / "keys");
    ASSERT_EQ(store.add(itemOf("svc", "acct", std::vector<std::uint8_t>(32, 1))), KeyStoreStatus::success);
    const auto item = store.itemPath("svc", "acct");
    // Left by killed writes: an item staged by an earlier version, a second name of the item,
    // the temporary file of a staging write. A live writer's staging file is locked.
    const auto former = dir / "keys" / ".0f8fad5b-d9cb-469f-a165-70867728950e.new";
    const auto secondName =
        dir / "keys" / ("." + item.filename().string() + ".7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp");
    const auto formerTemporary =
        dir / "keys" / ("." + former.filename().string() + ".16fd2706-8baf-433b-82eb-8c7fada847da.tmp");
    // Hard links are further names of the same file, so the sweep has to remove these two names
    // while the item and its data stay.
    std::filesystem::create_hard_link(item, former);
    std::filesystem::create_hard_link(item, secondName);
    std::ofstream(formerTemporary) << "key";
    // Holds its lock for as long as it is in scope, so it still counts as a live writer when the
    // folder is listed.
    platform::files::TemporaryFile live(platform::files::FileSystem::standard(), dir / "keys" / "other.key", 0600);
    // Ends in `.tmp` but lacks the leading dot of the staging names above, so the sweep must leave
    // it.
    std::ofstream(dir / "keys" / "notes.tmp") << "not the store's";

    // This read does the sweeping: of the six files in the folder, the three leftovers go and
    // three stay.
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::success);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "keys"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{item.filename().string(), live.path().filename().string(), "notes.tmp"}));
}

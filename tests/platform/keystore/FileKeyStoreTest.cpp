#include "platform/keystore/FileKeyStore.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace platform::keystore;

namespace {

KeyItem itemOf(std::string service, std::string account, std::vector<std::uint8_t> data) {
    return KeyItem{std::move(service), std::move(account), "label", std::move(data)};
}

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

    EXPECT_EQ(store.add(itemOf("svc", "acct", std::vector<std::uint8_t>(32, 1))), KeyStoreStatus::duplicateItem);
    EXPECT_EQ(store.read("svc", "acct").data, key);
    EXPECT_EQ(store.read("svc", "other").status, KeyStoreStatus::itemNotFound);
    // Only the one item file is left behind: no staged copies.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "keys"), {}), 1);
}

TEST(FileKeyStore, NamesStayInsideTheFolderAndApart) {
    testsupport::TempDir dir;
    FileKeyStore store(dir / "keys");
    const std::pair<std::string, std::string> names[] = {{"..", ".."}, {"a/b", "c"}, {"a", "b/c"}, {"a#b", "c"}};
    for (const auto& [service, account] : names) {
        auto path = store.itemPath(service, account);
        EXPECT_EQ(path.parent_path(), dir / "keys") << path;
        EXPECT_EQ(store.add(itemOf(service, account, {std::uint8_t(service.size())})), KeyStoreStatus::success);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "keys"), {}), 4);
}

TEST(FileKeyStore, AnUnreadableStoreIsARefusalNotAMissingItem) {
    testsupport::TempDir dir;
    std::ofstream(dir / "keys") << "a file where the folder belongs";
    FileKeyStore store(dir / "keys");
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::io);
    EXPECT_EQ(store.add(itemOf("svc", "acct", {1, 2})), KeyStoreStatus::io);

    // An item path that is a folder cannot be read either.
    FileKeyStore other(dir / "other");
    std::filesystem::create_directories(other.itemPath("svc", "acct"));
    EXPECT_EQ(other.read("svc", "acct").status, KeyStoreStatus::io);
}

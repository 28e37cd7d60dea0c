#include "ParlixShell/Sealed/System/SystemKeyStore.hpp"

#include "ParlixShell/Sealed/Secrets.hpp"
#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "platform/keystore/KeyStore.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace parlix;

// GLib reads the bus address from the real environment: a socket that does not exist stands
// for a session without a Secret Service.
TEST(SystemKeyStore, WithoutASecretServiceTheKeyLivesInAPrivateFileBesideTheDataRoot) {
    testsupport::SealedHome home;
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1), 0);
    Secrets secrets({.keyStore = SystemKeyStore::make(), .privateRoot = home.privateRoot()});

    auto id = platform::Uuid::random();
    auto envelope = secrets.seal({}, "draft", id);
    auto folder = SystemKeyStore::fileFolder();
    EXPECT_EQ(folder.parent_path(), StorageIdentity::root().parent_path());
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    struct stat info {};
    ASSERT_EQ(::stat(std::filesystem::directory_iterator(folder)->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(SystemKeyStore::creationLock())) << "the key was created under the lock";
    EXPECT_EQ(SystemKeyStore::creationLock().parent_path(), StorageIdentity::root().parent_path());

    // A later process finds the same key.
    Secrets later({.keyStore = SystemKeyStore::make(), .privateRoot = home.privateRoot()});
    EXPECT_TRUE(later.open(envelope, "draft", id).empty());
}

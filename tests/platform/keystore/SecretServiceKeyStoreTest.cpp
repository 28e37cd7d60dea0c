#include "platform/keystore/SecretServiceKeyStore.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform::keystore;

// GLib reads the bus address from the real environment, so this test sets it there: a bus
// socket that does not exist stands for a session without a Secret Service.
TEST(SecretServiceKeyStore, NoReachableServiceIsARefusalNotAMissingItem) {
    testsupport::TempDir dir;
    std::string address = "unix:path=" + (dir / "no-bus").string();
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);

    SecretServiceKeyStore store;
    EXPECT_EQ(store.read("svc", "acct").status, KeyStoreStatus::notAvailable);
    EXPECT_EQ(store.add(KeyItem{"svc", "acct", "label", {1, 2, 3}}), KeyStoreStatus::notAvailable);
}

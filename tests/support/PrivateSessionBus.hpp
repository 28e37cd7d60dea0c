#pragma once

#include "tests/support/TempHome.hpp"
#include "tests/support/TestProgram.hpp"

#include <memory>
#include <string>

namespace testsupport {

// A D-Bus message bus of the test's own (dbus-daemon on a socket in a temporary folder), for
// tests of D-Bus clients that must not touch the machine's session. Ended when destroyed; it
// inherits none of the test's descriptors, so a crashed test leaves no pipe of ctest open.
class PrivateSessionBus {
public:
    // Throws std::runtime_error when the daemon cannot be started or tells no address in time.
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    std::unique_ptr<TestProgram> daemon_;
    std::string address_;
};

} // namespace testsupport

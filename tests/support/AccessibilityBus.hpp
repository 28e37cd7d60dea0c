#pragma once

#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TestProgram.hpp"

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

// The desktop's accessibility bus for one test: a private session bus, pointed at by
// DBUS_SESSION_BUS_ADDRESS in the process environment (the AT-SPI library and the helper
// windows read it there), and the AT-SPI bus launcher on it, which starts the accessibility bus
// and its registry. Ended when destroyed: the session bus first, whose loss makes the launcher
// stop the accessibility bus and end. Needs a ProcessHome (the launcher keeps its sockets under
// the cache folder).
class AccessibilityBus {
public:
    static constexpr const char* launcher = "/usr/libexec/at-spi-bus-launcher";

    // Whether the launcher is installed; the tests that need it are skipped without it.
    static bool available() { return TestProgram::installed(launcher); }

    // Throws std::runtime_error when the accessibility bus does not come up in time.
    AccessibilityBus();
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

private:
    std::unique_ptr<PrivateSessionBus> session_ = std::make_unique<PrivateSessionBus>();
    std::optional<std::string> previousAddress_;
    std::unique_ptr<TestProgram> launcher_;
};

} // namespace testsupport

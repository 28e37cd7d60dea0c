#pragma once

#include "tests/support/TestProgram.hpp"

#include <memory>

namespace testsupport {

// The older system tray (XEmbed) on the test's X display: trayer, a tray host that needs no
// window manager, at the bottom of the screen. It takes the tray's selection once it runs, and
// ends when destroyed.
class XEmbedTray {
public:
    static constexpr const char* program = "/usr/bin/trayer";

    // Whether the tray host is installed; the tests that need it are skipped without it.
    static bool available() { return TestProgram::installed(program); }

    // Starts the host on the display in DISPLAY.
    XEmbedTray();

private:
    std::unique_ptr<TestProgram> host_;
};

} // namespace testsupport

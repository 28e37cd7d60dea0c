#pragma once

#include "tests/support/TempHome.hpp"
#include "tests/support/TestProgram.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A Wayland compositor of the test's own that offers the layer-shell protocol: sway on wlroots'
// headless backend with the pixman renderer (no GPU, one virtual 1440 by 900 output, a seat
// without devices), no Xwayland, no configuration but the output's, in a folder of its own
// that holds its runtime folder and its debug log. Sway refuses to run as root, so under root
// it runs as the user nobody, who owns that folder. Ended when destroyed.
class HeadlessSway {
public:
    static constexpr const char* program = "/usr/bin/sway";
    static constexpr const char* client = "/usr/bin/swaymsg";
    static constexpr const char* asUser = "/usr/bin/setpriv"; // runs it as nobody under root

    // Whether sway and its client are installed; the tests that need them are skipped without them.
    static bool available();

    // Throws std::runtime_error when the compositor does not listen in time.
    HeadlessSway();
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // The compositor's socket as a full path, for WAYLAND_DISPLAY.
    const std::string& display() const { return display_; }
    // The compositor's own account of its windows (swaymsg -t get_tree), as JSON text; empty
    // when the client fails.
    std::string tree() const;
    // What the compositor logged so far (its debug log, which names each layer surface made
    // as "new layer surface: namespace N layer L anchor A size WxH margin T,R,B,L,").
    std::string log() const;

private:
    TempDir folder_;
    std::unique_ptr<TestProgram> server_;
    std::string display_;
};

} // namespace testsupport

#pragma once

#include "tests/support/TestProgram.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A Wayland compositor of the test's own: weston with its headless backend and the pixman
// renderer (no GPU, one virtual 1440 by 900 output, no seat: no keyboard, pointer or
// clipboard), no configuration file, no idle lock, on the socket `socket` in `runtime` (the
// test's XDG_RUNTIME_DIR), with its log in `log`. Its debug protocol is on, so the test can
// read what the compositor shows. Ended when destroyed.
class HeadlessWeston {
public:
    static constexpr const char* program = "/usr/bin/weston";
    static constexpr const char* debugClient = "/usr/bin/weston-debug";

    // Whether weston and its debug client are installed; the tests that need them are skipped
    // without them.
    static bool available() { return TestProgram::installed(program) && TestProgram::installed(debugClient); }

    // Throws std::runtime_error when the compositor does not listen in time.
    HeadlessWeston(std::filesystem::path runtime, std::string socket, std::filesystem::path log);
    ~HeadlessWeston();
    HeadlessWeston(const HeadlessWeston&) = delete;
    HeadlessWeston& operator=(const HeadlessWeston&) = delete;

    const std::string& socket() const { return socket_; }
    // The compositor's own account of what it shows now (its "scene-graph" debug stream): the
    // output, then each layer with its views, a client's view as "View N (role xdg_toplevel,
    // PID <pid>, ...)". Empty when the debug client fails.
    std::string sceneGraph() const;
    // What the compositor logged so far, for a failure message.
    std::string log() const;

private:
    std::filesystem::path runtime_;
    std::string socket_;
    std::filesystem::path log_;
    std::unique_ptr<TestProgram> server_;
};

} // namespace testsupport

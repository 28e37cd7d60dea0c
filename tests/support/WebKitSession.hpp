#pragma once

#include <filesystem>
#include <functional>

namespace testsupport {

// Sets the process environment that WebKitGTK and its helper processes read in a test on a
// private display: no sandbox (it cannot be set up for root in a container), no accessibility
// bus, the X11 backend, and a private runtime folder (created 0700) under `home`.
void useWebKitEnvironment(const std::filesystem::path& home);

// Runs the default GLib main context until `done` holds or `seconds` have passed; false when
// the time ran out. Wakes every 20 ms, so it never sleeps past the deadline.
bool pumpUntil(const std::function<bool()>& done, double seconds = 30);

} // namespace testsupport

#pragma once

#include <filesystem>

namespace testsupport {

// Sets the process environment that WebKitGTK and its helper processes read in a test on a
// private display: no sandbox (it cannot be set up for root in a container), no accessibility
// bus, the X11 backend, no shader cache on disk, and a private runtime folder (created 0700)
// under `home`.
void useWebKitEnvironment(const std::filesystem::path& home);

} // namespace testsupport

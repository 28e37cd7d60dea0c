#pragma once

#include <functional>

namespace testsupport {

// Runs the default GLib main context until `done` holds or `seconds` have passed; false when
// the time ran out. Wakes every 20 ms, so it never sleeps past the deadline. For tests whose
// desktop objects (GTK, WebKit, the clipboard) answer through the main loop.
bool pumpUntil(const std::function<bool()>& done, double seconds = 30);

} // namespace testsupport

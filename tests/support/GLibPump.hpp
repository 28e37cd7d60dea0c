#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace testsupport {

// Runs the default GLib main context until `done` holds or `seconds` have passed; false when
// the time ran out. Wakes every 20 ms, so it never sleeps past the deadline. For tests whose
// desktop objects (GTK, WebKit, the clipboard) answer through the main loop.
bool pumpUntil(const std::function<bool()>& done, double seconds = 30);

// Makes `loop`, which another thread runs on `context`, return: through an idle source of
// that context, which runs inside the loop even when it is not running yet. For fakes that
// serve a bus on a thread of their own.
void quitFromAnotherThread(GMainContext* context, GMainLoop* loop);

} // namespace testsupport

/*
 * Drives GLib main loops for tests: one function iterates the default context on the calling
 * thread, the other stops a loop running on another thread.
 */
#include "tests/support/GLibPump.hpp"

#include <chrono>
#include <glib.h>

namespace testsupport {

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    guint wake = g_timeout_add(
        20, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    // Asked once more, so a condition that came true in the last iteration counts even past the
    // deadline.
    return done();
}

void quitFromAnotherThread(GMainContext* context, GMainLoop* loop) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer running) noexcept {
            g_main_loop_quit(static_cast<GMainLoop*>(running));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    // The context holds its own reference after attaching.
    g_source_unref(quit);
}

} // namespace testsupport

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
    return done();
}

} // namespace testsupport

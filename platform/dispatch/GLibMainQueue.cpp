#include "platform/dispatch/GLibMainQueue.hpp"

#include <future>
#include <glib.h>

namespace platform::dispatch {
namespace {

gboolean runOnce(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (...) {
        // A throwing block must not unwind through the C main loop.
    }
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void attach(GSource* source, std::function<void()> work) {
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), destroyWork);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace

void GLibMainQueue::post(std::function<void()> work) { attach(g_idle_source_new(), std::move(work)); }

void GLibMainQueue::postAfter(double seconds, std::shared_ptr<WorkItem> item) {
    auto milliseconds = static_cast<guint>(seconds > 0 ? seconds * 1000.0 + 0.5 : 0);
    attach(g_timeout_source_new(milliseconds), [item] { item->perform(); });
}

void GLibMainQueue::sync(std::function<void()> work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    post([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool GLibMainQueue::isCurrent() const { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

} // namespace platform::dispatch

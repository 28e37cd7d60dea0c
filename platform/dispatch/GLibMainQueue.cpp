#include "platform/dispatch/GLibMainQueue.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <future>
#include <glib.h>

namespace platform::dispatch {
namespace {

gboolean runOnce(gpointer data) noexcept {
    log::guardCallback("main queue work", [&] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

void attach(glib::SourcePtr source, std::function<void()> work) {
    g_source_set_callback(source.get(), runOnce, new std::function<void()>(std::move(work)), destroyWork);
    g_source_attach(source.get(), g_main_context_default());
}

} // namespace

void GLibMainQueue::post(std::function<void()> work) { attach(glib::SourcePtr(g_idle_source_new()), std::move(work)); }

void GLibMainQueue::postAfter(double seconds, std::shared_ptr<WorkItem> item) {
    auto milliseconds = static_cast<guint>(seconds > 0 ? seconds * 1000.0 + 0.5 : 0);
    attach(glib::SourcePtr(g_timeout_source_new(milliseconds)), [item] { item->perform(); });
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

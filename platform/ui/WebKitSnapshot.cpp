/*
 * Turns WebKit's asynchronous snapshot into one PNG write followed by one completion call. The
 * request travels as a heap record through the user-data pointer; the callback takes it back,
 * finishes the snapshot, writes the file and reports the outcome.
 */
#include "platform/ui/WebKitSnapshot.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <memory>
#include <webkit2/webkit2.h>

namespace platform::ui {
namespace {

struct PendingSnapshot {
    std::filesystem::path png;
    std::function<void(bool)> done;
};

struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
    GError* failure = nullptr;
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure));
    glib::ErrorPtr error(failure);
    // Cancellation leaves before `done` is touched. Other failures go on with a null surface, so
    // they reach `done` as false.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return; // the view is gone
    log::guardCallback("web view snapshot", [&] {
        const bool written =
            surface && cairo_surface_write_to_png(surface.get(), pending->png.c_str()) == CAIRO_STATUS_SUCCESS;
        if (pending->done) pending->done(written);
    });
}

} // namespace

void writeWebKitSnapshot(WebKitWebView* view, GCancellable* cancellable, const std::filesystem::path& png,
                         std::function<void(bool written)> done) {
    // Ownership of the record passes to onSnapshot, whose unique_ptr frees it on each path,
    // cancellation included.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                 cancellable, onSnapshot, new PendingSnapshot{png, std::move(done)});
}

} // namespace platform::ui

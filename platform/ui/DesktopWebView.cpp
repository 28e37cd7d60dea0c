/*
 * Shows one local page in a WebKitGTK view and reports back through callbacks. Calls go to the
 * page lock or straight to its view, while load signals and script results return through the free
 * functions below. These signals share the Native state, whose failure flag decides whether a
 * finished load is announced. Destruction cancels pending work and disconnects the signals,
 * because both could otherwise arrive after the owner is gone.
 */
#include "platform/ui/DesktopWebView.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/WebKitPageLock.hpp"
#include "platform/ui/WebKitSnapshot.hpp"

#include <cmath>
#include <memory>
#include <webkit2/webkit2.h>

namespace platform::ui {

struct DesktopWebView::Native {
    WebKitPageLock page;
    // Cancels results still on their way at destruction.
    glib::ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    // Set by load-failed and cleared when the next load starts, so one failure does not silence
    // later loads.
    bool loadFailed = false;
    std::function<void()> loadFinished;
};

namespace {

using Native = DesktopWebView::Native;

// WebKit still sends a finished event after a failed load; the flag set here lets onLoadChanged
// tell the two apart.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) noexcept {
    static_cast<Native*>(data)->loadFailed = true;
    return TRUE; // no error page
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* native = static_cast<Native*>(data);
    if (event == WEBKIT_LOAD_STARTED) native->loadFailed = false;
    if (event != WEBKIT_LOAD_FINISHED || native->loadFailed || !native->page.showsPage() || !native->loadFinished)
        return;
    // The guard keeps exceptions from the handler inside this noexcept callback, where they would
    // end the process.
    log::guardCallback("web view load finished", [&] {
        // Calling a copy keeps the running function alive even if it sets a new handler through
        // setLoadFinishedHandler().
        auto finished = native->loadFinished; // may replace itself
        finished();
    });
}

// Carries the completion through WebKit's untyped callback pointer; allocated by
// evaluateJavaScript() and freed by onScriptFinished().
struct PendingScript {
    WebView::Completion completion;
};

void onScriptFinished(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Taking ownership first frees the request on every path, including the early return on
    // cancellation.
    std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
    GError* failure = nullptr;
    glib::ObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &failure));
    glib::ErrorPtr error(failure);
    // A cancelled script drops its completion without calling it, so callers must not count on an
    // answer once the view is destroyed.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return; // the view is gone
    log::guardCallback("web view script result", [&] {
        ScriptResult answer;
        if (error) {
            // An undefined or null result leaves both error and value as they were constructed,
            // which differs from a script that returned an empty string.
            answer.error = error->message;
        } else if (value && !jsc_value_is_undefined(value.get()) && !jsc_value_is_null(value.get())) {
            glib::MemoryPtr<char> text(jsc_value_to_string(value.get()));
            answer.value = text ? text.get() : "";
        }
        // An empty completion is allowed; the result is then discarded.
        if (pending->completion) pending->completion(answer);
    });
}

} // namespace

DesktopWebView::DesktopWebView(const Rect& frame) : native_(std::make_shared<Native>()) {
    WebKitWebView* view = native_->page.view();
    // The handlers get a raw pointer to Native and hold no reference, so the destructor must
    // disconnect them while the view still exists.
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), native_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), native_.get());
    setFrame(frame);
}

DesktopWebView::~DesktopWebView() {
    g_cancellable_cancel(native_->cancellable.get());
    g_signal_handlers_disconnect_by_data(native_->page.view(), native_.get());
}

void DesktopWebView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    native_->page.addScriptMessageHandler(name, std::move(handler));
}

void DesktopWebView::removeScriptMessageHandler(const std::string& name) {
    native_->page.removeScriptMessageHandler(name);
}

void DesktopWebView::setLoadFinishedHandler(std::function<void()> handler) {
    native_->loadFinished = std::move(handler);
}

void DesktopWebView::setDrawsBackground(bool draws) {
    GdkRGBA color{1, 1, 1, draws ? 1.0 : 0.0};
    webkit_web_view_set_background_color(native_->page.view(), &color);
}

// Only the size is used; the frame's origin is ignored. Width 99.6 becomes 100, and 0.2 rounds to
// 0 and is raised to 1, so the request is never zero or negative (GTK reads -1 as "no request").
void DesktopWebView::setFrame(const Rect& frame) {
    gtk_widget_set_size_request(GTK_WIDGET(native_->page.view()),
                                std::max(1, static_cast<int>(std::lround(frame.width))),
                                std::max(1, static_cast<int>(std::lround(frame.height))));
}

void DesktopWebView::loadFileURL(const std::filesystem::path& file, const std::filesystem::path&) {
    // Only this page may be shown; reading other local files stays off (see the settings).
    auto absolute = std::filesystem::absolute(file).lexically_normal();
    // The path was made absolute above because g_filename_to_uri fails on relative ones; a failure
    // gives null, which becomes an empty address.
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    native_->page.lockTo(uri ? uri : "");
    g_free(uri);
    // The lock is set before loading, and the address loaded is the one the lock holds, so the two
    // cannot differ. An empty address loads nothing.
    const auto& page = native_->page.pageURI();
    if (!page.empty()) webkit_web_view_load_uri(native_->page.view(), page.c_str());
}

void DesktopWebView::evaluateJavaScript(const std::string& script) { native_->page.evaluate(script); }

void DesktopWebView::evaluateJavaScript(const std::string& script, Completion completion) {
    // The script's length is passed explicitly, so it need not end at the first null character.
    // The shared cancellable ties the request to this view's lifetime.
    webkit_web_view_evaluate_javascript(native_->page.view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, native_->cancellable.get(), onScriptFinished,
                                        new PendingScript{std::move(completion)});
}

void* DesktopWebView::nativeView() { return native_->page.view(); }

void DesktopWebView::writeSnapshot(const std::filesystem::path& png, std::function<void(bool written)> done) {
    writeWebKitSnapshot(native_->page.view(), native_->cancellable.get(), png, std::move(done));
}

} // namespace platform::ui

#pragma once

#include <filesystem>
#include <functional>
#include <webkit2/webkit2.h>

namespace platform::ui {

// Writes the visible part of a web view as a PNG file and then calls `done` on the GTK thread
// with whether the file was written; nothing is called when `cancellable` is cancelled first
// (the view is gone). The view's owner holds the cancellable and cancels it at destruction.
void writeWebKitSnapshot(WebKitWebView* view, GCancellable* cancellable, const std::filesystem::path& png,
                         std::function<void(bool written)> done);

} // namespace platform::ui

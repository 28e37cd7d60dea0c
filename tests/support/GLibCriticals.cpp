/*
 * Copies GLib's critical and error messages into a list that a test can empty. installed() builds
 * the one recorder, whose constructor registers record() as GLib's writer; record() then runs on
 * whichever thread logs and shares State with take() and ignore() under its mutex.
 */
#include "tests/support/GLibCriticals.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace testsupport {

struct GLibCriticals::State {
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::string> ignored;
};

namespace {

std::string fieldOf(const GLogField* fields, gsize count, const char* key) {
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(fields[i].key) != key || !fields[i].value) continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        // A negative length means the value is NUL-terminated; otherwise exactly that many bytes
        // count.
        return fields[i].length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(fields[i].length));
    }
    return {};
}

GLogWriterOutput record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) noexcept {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
        auto* state = static_cast<GLibCriticals::State*>(data);
        auto message = fieldOf(fields, count, "MESSAGE");
        std::lock_guard lock(state->mutex);
        // Ignored texts are matched against the bare message, before the domain is put in front of
        // it.
        bool known =
            std::ranges::any_of(state->ignored, [&](const std::string& text) { return message.starts_with(text); });
        if (!known) state->recorded.push_back(fieldOf(fields, count, "GLIB_DOMAIN") + ": " + message);
    }
    return g_log_writer_default(level, fields, count, data);
}

} // namespace

// The state lives as long as the process: GLib keeps the writer to the end.
GLibCriticals::GLibCriticals() : state_(new State) { g_log_set_writer_func(record, state_, nullptr); }

GLibCriticals& GLibCriticals::installed() {
    static GLibCriticals recorder; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): GLib's one writer
    return recorder;
}

std::vector<std::string> GLibCriticals::take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->recorded, {});
}

void GLibCriticals::ignore(std::vector<std::string> texts) {
    std::lock_guard lock(state_->mutex);
    // Replaces the earlier list rather than adding to it, and leaves messages already recorded in
    // place.
    state_->ignored = std::move(texts);
}

} // namespace testsupport

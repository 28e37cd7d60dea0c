/*
 * Lists and switches keyboard layouts by calling a KDE layout service over D-Bus. The layout list
 * and the current index are fetched on first need and kept in State, which the public methods
 * share with the signal handler. A layoutChanged signal replaces the index, and layoutListChanged
 * drops both values so that the next query asks again. The index means something only against the
 * list it came with.
 */
#include "platform/inputsources/KdeInputSources.hpp"

#include "platform/inputsources/XkbLayoutLanguage.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <algorithm>

namespace platform::inputsources {
namespace {

constexpr int callTimeoutMs = 500;

} // namespace

// Held by shared_ptr so that the signal callbacks can refer to it weakly.
struct KdeInputSources::State {
    explicit State(glib::ObjectPtr<GDBusConnection> bus) : bus(std::move(bus)) {}

    glib::ObjectPtr<GDBusConnection> bus;
    std::optional<std::vector<InputSource>> layouts; // absent: to be asked
    std::optional<std::uint32_t> index;              // absent: to be asked
    guint subscriptions[2] = {0, 0};

    // Blocks the calling thread for up to callTimeoutMs. An error, a timeout, a service that isn't
    // running or a reply of another type all come back as null. Floating `parameters` are consumed
    // by the call.
    glib::VariantPtr call(const char* method, GVariant* parameters, const char* replyType) const {
        return glib::VariantPtr(g_dbus_connection_call_sync(
            bus.get(), busName, objectPath, interface, method, parameters, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, nullptr));
    }

    // The pointer leads into the cache and dies when layoutListChanged clears it, so use it at
    // once and don't keep it. An empty list is cached like any other answer; only a failed call is
    // repeated.
    const std::vector<InputSource>* list() {
        if (layouts) return &*layouts;
        auto reply = call("getLayoutsList", nullptr, "(a(sss))");
        if (!reply) return nullptr; // asked again next time: the service may come
        std::vector<InputSource> found;
        glib::VariantIterPtr iterator;
        {
            GVariantIter* raw = nullptr;
            g_variant_get(reply.get(), "(a(sss))", &raw);
            // g_variant_get allocates this iterator, so it needs an owner that frees it.
            iterator.reset(raw);
        }
        const gchar* shortName = nullptr;
        const gchar* displayName = nullptr;
        const gchar* longName = nullptr;
        while (g_variant_iter_next(iterator.get(), "(&s&s&s)", &shortName, &displayName, &longName)) {
            std::string layout = shortName;
            // The position keeps ids distinct when a layout is listed twice, for example
            // "kde.0.us" and "kde.1.us". It also means an id changes when the list is reordered.
            InputSource source{"kde." + std::to_string(found.size()) + "." + layout,
                               *longName ? std::string(longName) : layout,
                               keyboardInputSourceCategory,
                               true,
                               true,
                               {}};
            if (auto language = xkbLayoutLanguage(layout); !language.empty()) source.languages.push_back(language);
            found.push_back(std::move(source));
        }
        layouts = std::move(found);
        return &*layouts;
    }

    std::optional<std::uint32_t> current() {
        if (index) return index;
        auto reply = call("getLayout", nullptr, "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t value = 0;
        g_variant_get(reply.get(), "(u)", &value);
        index = value;
        return index;
    }

    void signal(const gchar* member, GVariant* parameters) {
        std::string_view name(member);
        // The type is checked first because g_variant_get requires a matching format.
        if (name == "layoutChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
            std::uint32_t value = 0;
            g_variant_get(parameters, "(u)", &value);
            index = value;
        } else if (name == "layoutListChanged") {
            layouts.reset();
            // The old index could point at another layout in the new list.
            index.reset();
        }
    }
};

namespace {

using WeakState = std::weak_ptr<KdeInputSources::State>;

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
              gpointer data) noexcept {
    log::guardCallback("keyboard layout signal", [&] {
        // The lock fails once State is destroyed, so a late signal does nothing.
        if (auto state = static_cast<WeakState*>(data)->lock()) state->signal(member, parameters);
    });
}

void deleteWeakState(gpointer data) noexcept { delete static_cast<WeakState*>(data); }

} // namespace

KdeInputSources::KdeInputSources(glib::ObjectPtr<GDBusConnection> bus)
    : state_(std::make_shared<State>(std::move(bus))) {
    const char* members[] = {"layoutChanged", "layoutListChanged"};
    for (int i = 0; i < 2; ++i)
        state_->subscriptions[i] = g_dbus_connection_signal_subscribe(state_->bus.get(), busName, interface, members[i],
                                                                      objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                      onSignal, new WeakState(state_), deleteWeakState);
}

KdeInputSources::~KdeInputSources() {
    for (guint subscription : state_->subscriptions)
        g_dbus_connection_signal_unsubscribe(state_->bus.get(), subscription);
}

bool KdeInputSources::isAvailable() {
    const auto* list = state_->list();
    return list && !list->empty();
}

std::vector<InputSource> KdeInputSources::enabledInputSources() {
    const auto* list = state_->list();
    return list ? *list : std::vector<InputSource>{};
}

std::optional<InputSource> KdeInputSources::currentKeyboardInputSource() {
    const auto* list = state_->list();
    // Without a list the index isn't asked for, which spares a second wait on a silent service.
    auto index = list ? state_->current() : std::nullopt;
    // The index comes from the service and is checked against the list: with two layouts, index 2
    // gives no source.
    if (!index || *index >= list->size()) return std::nullopt;
    return (*list)[*index];
}

bool KdeInputSources::select(const std::string& id) {
    const auto* list = state_->list();
    if (!list) return false;
    auto found = std::ranges::find(*list, id, &InputSource::id);
    if (found == list->end()) return false;
    // The service selects by position, so "kde.1.ru" is sent as 1.
    auto index = static_cast<std::uint32_t>(found - list->begin());
    auto reply = state_->call("setLayout", g_variant_new("(u)", index), "(b)");
    gboolean switched = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &switched);
    // Stored at once, so a query right after the switch is correct before the layoutChanged signal
    // arrives. A refusal or failed call leaves the old index.
    if (switched) state_->index = index;
    return switched;
}

} // namespace platform::inputsources

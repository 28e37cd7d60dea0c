/*
 * Carries a tap's wish for a key combination through the portal's chain of answers and turns the
 * signals that follow into input events. The tap records its enabled flag and combination and
 * calls settle(), which asks for a session; created() then asks for the binding, and answered()
 * marks it bound, before which shortcut() ignores signals. A failure along the chain ends in
 * refused(). The tap owns the shared state, while requests and signal subscriptions reach it
 * through weak pointers, so an answer that comes after the tap is gone does nothing.
 */
#include "platform/input/PortalShortcutInputEvents.hpp"

#include "platform/input/PortalTriggerDescription.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/portal/PortalRequest.hpp"
#include "platform/portal/PortalSession.hpp"

#include <gio/gio.h>

#include <optional>
#include <string_view>

namespace platform::input {
namespace {

using portal::PortalOptions;
using portal::PortalRequest;
using portal::PortalResponse;
using portal::PortalSession;

// What the desktop shows the user next to the shortcut it asks about.
constexpr const char* shortcutText = "Диктовка: начать или остановить";

// One tap's binding: a portal session with the one shortcut, remade whenever the combination
// it should hold changes.
struct ShortcutTapState : std::enable_shared_from_this<ShortcutTapState> {
    ShortcutTapState(portal::Portal& portal, EventMask mask, InputEvents::Handler handler)
        : portal(portal), mask(mask), handler(std::move(handler)) {}

    portal::Portal& portal;
    EventMask mask;
    InputEvents::Handler handler;
    bool enabled = false;
    std::optional<InputCombination> combination;
    std::optional<InputCombination> target; // what the current session is for
    std::unique_ptr<PortalRequest> request; // its CreateSession or BindShortcuts in flight
    std::unique_ptr<PortalSession> session;
    bool bound = false;
    bool active = false; // activated and not yet deactivated
    guint subscriptions[2] = {0, 0};

    // Starts over only when what should be bound differs from what the current session is for, so
    // setting the same values again leaves a working binding alone.
    void settle() {
        // A disabled tap, a missing combination and one without a trigger text all count as
        // nothing wanted. A mouse combination on a fresh tap thus equals the empty target, and no
        // refusal is told.
        auto wanted = enabled && combination && portalTriggerDescription(*combination) ? combination : std::nullopt;
        if (wanted == target) return;
        drop();
        target = wanted;
        if (!target) return;
        // The state owns the request, so a strong pointer in the request's callback would keep the
        // state alive through itself.
        std::weak_ptr<ShortcutTapState> weak = shared_from_this();
        request = PortalSession::create(portal, PortalShortcutInputEvents::interface, PortalOptions(),
                                        [weak](std::unique_ptr<PortalSession> made, const PortalResponse&) {
                                            if (auto self = weak.lock()) self->created(std::move(made));
                                        });
    }

    // Clears what belongs to one session but leaves `target` alone: settle() replaces it,
    // refused() relies on it staying.
    void drop() {
        request.reset();
        session.reset();
        bound = false;
        active = false;
    }

    void created(std::unique_ptr<PortalSession> made) {
        if (!made) return refused();
        session = std::move(made);
        std::weak_ptr<ShortcutTapState> weak = shared_from_this();
        session->setClosedHandler([weak] {
            if (auto self = weak.lock()) self->refused();
        });
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcutText));
        // Dereferenced without a check because settle() accepts a target only after this same
        // function gave a text for it.
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(portalTriggerDescription(*target)->c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(s@a{sv})", PortalShortcutInputEvents::shortcutId,
                              g_variant_builder_end(&properties));
        request = std::make_unique<PortalRequest>(
            portal, PortalShortcutInputEvents::interface, "BindShortcuts",
            std::vector<GVariant*>{g_variant_new_object_path(session->path().c_str()),
                                   g_variant_builder_end(&shortcuts), g_variant_new_string("")},
            PortalOptions(), [weak](const PortalResponse& response) {
                if (auto self = weak.lock()) self->answered(response);
            });
    }

    // The desktop lists the shortcuts it bound; ours must be among them.
    void answered(const PortalResponse& response) {
        // A missing list skips the loop and counts as our shortcut not being listed.
        auto list = response.results.value("shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        bool listed = false;
        for (gsize index = 0; list && index < g_variant_n_children(list.get()); ++index) {
            const gchar* id = nullptr;
            g_variant_get_child(list.get(), index, "(&s@a{sv})", &id, nullptr);
            listed = listed || std::string_view(id) == PortalShortcutInputEvents::shortcutId;
        }
        // Success alone is not enough: a successful answer whose list lacks our id is a refusal
        // too.
        if (!response.succeeded() || !listed) return refused();
        bound = true;
    }

    // The binding is gone or never came: told once; tried again when the combination changes
    // or the tap is enabled again.
    void refused() {
        // `target` keeps the refused combination, so settle() with the same values does not ask
        // again. Disabling the tap empties it, and enabling then differs from it and starts a new
        // session.
        drop();
        handler(InputEvent{.type = EventType::combinationRefused});
    }

    void shortcut(GVariant* parameters, bool activated) {
        // g_variant_get() needs a format that matches the value, so a signal of another shape is
        // dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* sessionPath = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &sessionPath, &id, nullptr, nullptr);
        // Every tap hears the signals of the whole interface under the same shortcut id; the
        // session path is what tells one tap's shortcut from another's.
        if (!bound || !session || session->path() != sessionPath ||
            std::string_view(id) != PortalShortcutInputEvents::shortcutId)
            return;
        // Key code and flags are those asked for, even if the desktop assigned another key.
        // `active` still holds the state before this signal: Activated, Activated, Deactivated
        // gives a key down with autorepeat 0, a key down with 1, then a key up with 0.
        InputEvent event{.type = activated ? EventType::keyDown : EventType::keyUp,
                         .keyCode = target->keyCode,
                         .autorepeat = activated && active ? 1 : 0,
                         .flags = target->flags};
        if (!activated && !active) return; // a release without its press
        // Set before the handler runs, since the handler may change the tap and so reach drop(),
        // whose reset must stand. It is also kept up when the mask leaves the event out.
        active = activated;
        if (mask & maskBit(event.type)) handler(event);
    }
};

using WeakTap = std::weak_ptr<ShortcutTapState>;

// Serves both signals, with the template argument telling press from release. The locked pointer
// keeps the state alive through the call, even if the handler destroys the tap.
template <bool activated>
void onShortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) noexcept {
    log::guardCallback("global shortcut handler", [&] {
        if (auto state = static_cast<WeakTap*>(data)->lock()) state->shortcut(parameters, activated);
    });
}

// Each subscription has a WeakTap of its own on the heap, which GDBus frees through this once the
// subscription is gone.
void deleteWeakTap(gpointer data) noexcept { delete static_cast<WeakTap*>(data); }

// The owner's handle on the shared state. The signal subscriptions last as long as the tap, while
// sessions come and go beneath them.
class PortalShortcutTap final : public EventTap {
public:
    PortalShortcutTap(portal::Portal& portal, EventMask mask, InputEvents::Handler handler)
        : state_(std::make_shared<ShortcutTapState>(portal, mask, std::move(handler))) {
        state_->subscriptions[0] = subscribe("Activated", onShortcut<true>);
        state_->subscriptions[1] = subscribe("Deactivated", onShortcut<false>);
    }
    ~PortalShortcutTap() override {
        for (guint subscription : state_->subscriptions)
            g_dbus_connection_signal_unsubscribe(state_->portal.bus(), subscription);
        // Done here and not left to the state's destructor, because a callback in progress may
        // hold the state a little longer than the tap.
        state_->drop();
    }
    PortalShortcutTap(const PortalShortcutTap&) = delete;
    PortalShortcutTap& operator=(const PortalShortcutTap&) = delete;

    void setEnabled(bool enabled) override {
        state_->enabled = enabled;
        state_->settle();
    }
    bool isEnabled() const override { return state_->enabled; }
    void setCombination(std::optional<InputCombination> combination) override {
        // Kept while the tap is disabled too; settle() picks it up when the tap is enabled.
        state_->combination = combination;
        state_->settle();
    }

private:
    guint subscribe(const char* member, GDBusSignalCallback callback) {
        return g_dbus_connection_signal_subscribe(state_->portal.bus(), portal::Portal::busName,
                                                  PortalShortcutInputEvents::interface, member,
                                                  portal::Portal::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  callback, new WeakTap(state_), deleteWeakTap);
    }

    std::shared_ptr<ShortcutTapState> state_;
};

} // namespace

PortalShortcutInputEvents::PortalShortcutInputEvents(portal::Portal& portal) : portal_(portal) {}

PortalShortcutInputEvents::~PortalShortcutInputEvents() = default;

bool PortalShortcutInputEvents::isAvailable(const portal::Portal& portal) {
    return portal.interfaceVersion(interface) >= 1;
}

// The tap starts disabled and without a combination, so no session is asked for until both are
// set.
std::unique_ptr<EventTap> PortalShortcutInputEvents::createTap(EventMask mask, Handler handler) {
    return std::make_unique<PortalShortcutTap>(portal_, mask, std::move(handler));
}

std::unique_ptr<GlobalMonitor> PortalShortcutInputEvents::addGlobalMonitor(EventMask, Handler) { return nullptr; }

} // namespace platform::input

#include "platform/input/PortalShortcutInputEvents.hpp"

#include "platform/input/PortalTriggerDescription.hpp"
#include "platform/portal/PortalRequest.hpp"
#include "platform/portal/PortalSession.hpp"
#include "platform/portal/PortalSignal.hpp"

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

// Whether a list of shortcuts (a(sa{sv})) has ours, and the desktop's description of its key
// ("" when it gives none).
std::optional<std::string> describedTrigger(GVariant* list) {
    if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
    for (gsize index = 0; index < g_variant_n_children(list); ++index) {
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        g_variant_get_child(list, index, "(&s@a{sv})", &id, &properties);
        glib::VariantPtr held(properties);
        if (std::string_view(id) != PortalShortcutInputEvents::shortcutId) continue;
        const gchar* description = nullptr;
        return g_variant_lookup(properties, "trigger_description", "&s", &description) ? description : "";
    }
    return std::nullopt;
}

// One tap's binding: a portal session with the one shortcut, remade whenever the combination
// it should hold changes.
struct ShortcutTapState : std::enable_shared_from_this<ShortcutTapState> {
    ShortcutTapState(portal::Portal& portal, EventMask mask, InputEvents::Handler handler,
                     std::shared_ptr<std::string> boundTrigger)
        : portal(portal), mask(mask), handler(std::move(handler)), boundTrigger(std::move(boundTrigger)) {}

    portal::Portal& portal;
    EventMask mask;
    InputEvents::Handler handler;
    std::shared_ptr<std::string> boundTrigger; // shared with the backend, for the settings page
    bool enabled = false;
    std::optional<InputCombination> combination;
    std::optional<InputCombination> target; // what the current session is for
    std::unique_ptr<PortalRequest> request; // its CreateSession or BindShortcuts in flight
    std::unique_ptr<PortalSession> session;
    bool bound = false;
    bool active = false; // activated and not yet deactivated

    void settle() {
        auto wanted = enabled && combination && portalTriggerDescription(*combination) ? combination : std::nullopt;
        if (wanted == target) return;
        drop();
        target = wanted;
        if (!target) return;
        std::weak_ptr<ShortcutTapState> weak = shared_from_this();
        request = PortalSession::create(portal, PortalShortcutInputEvents::interface, PortalOptions(),
                                        [weak](std::unique_ptr<PortalSession> made, const PortalResponse&) {
                                            if (auto self = weak.lock()) self->created(std::move(made));
                                        });
    }

    void drop() {
        request.reset();
        session.reset();
        bound = false;
        active = false;
        boundTrigger->clear();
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
        auto described = describedTrigger(response.results.value("shortcuts", nullptr).get());
        if (!response.succeeded() || !described) return refused();
        bound = true;
        *boundTrigger = *described;
    }

    // The user changed the key in the desktop's settings.
    void changed(GVariant* parameters) {
        if (!bound || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
        const gchar* sessionPath = nullptr;
        GVariant* list = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &sessionPath, &list);
        glib::VariantPtr held(list);
        if (session->path() != sessionPath) return;
        if (auto described = describedTrigger(list)) *boundTrigger = *described;
    }

    // The binding is gone or never came: told once; tried again when the combination changes
    // or the tap is enabled again.
    void refused() {
        drop();
        handler(InputEvent{.type = EventType::combinationRefused});
    }

    void shortcut(GVariant* parameters, bool activated) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* sessionPath = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &sessionPath, &id, nullptr, nullptr);
        if (!bound || !session || session->path() != sessionPath ||
            std::string_view(id) != PortalShortcutInputEvents::shortcutId)
            return;
        if (!activated && !active) return; // a release without its press
        InputEvent event{.type = activated ? EventType::keyDown : EventType::keyUp,
                         .keyCode = target->keyCode,
                         .autorepeat = activated && active ? 1 : 0,
                         .flags = target->flags};
        active = activated;
        if (mask & maskBit(event.type)) handler(event);
    }
};

class PortalShortcutTap final : public EventTap {
public:
    PortalShortcutTap(portal::Portal& portal, EventMask mask, InputEvents::Handler handler,
                      std::shared_ptr<std::string> boundTrigger)
        : state_(std::make_shared<ShortcutTapState>(portal, mask, std::move(handler), std::move(boundTrigger))),
          activated_(watch("Activated",
                           [](ShortcutTapState& state, GVariant* parameters) { state.shortcut(parameters, true); })),
          deactivated_(watch("Deactivated",
                             [](ShortcutTapState& state, GVariant* parameters) { state.shortcut(parameters, false); })),
          changed_(watch("ShortcutsChanged",
                         [](ShortcutTapState& state, GVariant* parameters) { state.changed(parameters); })) {}
    ~PortalShortcutTap() override { state_->drop(); }
    PortalShortcutTap(const PortalShortcutTap&) = delete;
    PortalShortcutTap& operator=(const PortalShortcutTap&) = delete;

    void setEnabled(bool enabled) override {
        state_->enabled = enabled;
        state_->settle();
    }
    bool isEnabled() const override { return state_->enabled; }
    void setCombination(std::optional<InputCombination> combination) override {
        state_->combination = combination;
        state_->settle();
    }

private:
    portal::PortalSignal watch(const char* member, void (*handle)(ShortcutTapState&, GVariant*)) const {
        std::weak_ptr<ShortcutTapState> weak = state_;
        return portal::PortalSignal(state_->portal.bus(), PortalShortcutInputEvents::interface, member,
                                    portal::Portal::objectPath, [weak, handle](GVariant* parameters) {
                                        if (auto state = weak.lock()) handle(*state, parameters);
                                    });
    }

    std::shared_ptr<ShortcutTapState> state_;
    portal::PortalSignal activated_;
    portal::PortalSignal deactivated_;
    portal::PortalSignal changed_;
};

} // namespace

PortalShortcutInputEvents::PortalShortcutInputEvents(portal::Portal& portal)
    : portal_(portal), boundTrigger_(std::make_shared<std::string>()) {}

PortalShortcutInputEvents::~PortalShortcutInputEvents() = default;

bool PortalShortcutInputEvents::isAvailable(const portal::Portal& portal) {
    return portal.interfaceVersion(interface) >= 1;
}

std::unique_ptr<EventTap> PortalShortcutInputEvents::createTap(EventMask mask, Handler handler) {
    return std::make_unique<PortalShortcutTap>(portal_, mask, std::move(handler), boundTrigger_);
}

std::string PortalShortcutInputEvents::boundTrigger() const { return *boundTrigger_; }

std::unique_ptr<GlobalMonitor> PortalShortcutInputEvents::addGlobalMonitor(EventMask, Handler) { return nullptr; }

} // namespace platform::input

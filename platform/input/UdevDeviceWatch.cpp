/*
 * Reports input device nodes to one callback, first from a listing made inside start(), then from
 * udev's announcements on the GLib main loop. Both paths use the same check for added devices and
 * share the State, whose address the GLib source holds, so the source must go before the State
 * does.
 */
#include "platform/input/UdevDeviceWatch.hpp"

#include "platform/log/CallbackGuard.hpp"

#include <glib-unix.h>
#include <libudev.h>

#include <string_view>

namespace platform::input {

// Member order matters: the monitor is declared after the context and is therefore released before
// it.
struct UdevDeviceWatch::State {
    struct UdevUnref {
        void operator()(udev* context) const noexcept { udev_unref(context); }
    };
    struct MonitorUnref {
        void operator()(udev_monitor* monitor) const noexcept { udev_monitor_unref(monitor); }
    };

    std::unique_ptr<udev, UdevUnref> context{udev_new()};
    std::unique_ptr<udev_monitor, MonitorUnref> monitor;
    guint watch = 0;
    Changed changed;

    // Runs before the members are released, so GLib stops polling the descriptor before the
    // monitor closes it.
    ~State() {
        if (watch) g_source_remove(watch);
    }
};

namespace {

struct DeviceUnref {
    void operator()(udev_device* device) const noexcept { udev_device_unref(device); }
};
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

struct EnumerateUnref {
    void operator()(udev_enumerate* listing) const noexcept { udev_enumerate_unref(listing); }
};

// A property the device lacks comes back null and counts as not set.
bool isSet(udev_device* device, const char* property) {
    const char* value = udev_device_get_property_value(device, property);
    return value && std::string_view(value) == "1";
}

// The device's event node when it is a keyboard or a mouse.
const char* wantedNode(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    // The input subsystem also holds devices without a node and other interfaces to the same
    // hardware: "/dev/input/event3" passes, "/dev/input/mouse0" does not.
    if (!node || !std::string_view(node).starts_with("/dev/input/event")) return nullptr;
    return isSet(device, "ID_INPUT_KEY") || isSet(device, "ID_INPUT_KEYBOARD") || isSet(device, "ID_INPUT_MOUSE")
               ? node
               : nullptr;
}

// A handler's exception is logged and the announcements still followed.
gboolean onAnnounced(gint, GIOCondition condition, gpointer data) noexcept {
    return log::guardCallback("udev monitor handler", gboolean{G_SOURCE_CONTINUE}, [&]() -> gboolean {
        auto* state = static_cast<UdevDeviceWatch::State*>(data);
        if (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) {
            // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten here;
            // otherwise ~State() would remove an id that no longer exists.
            state->watch = 0;
            return G_SOURCE_REMOVE;
        }
        // Takes one device per call; GLib calls again while the descriptor stays readable.
        DevicePtr device(udev_monitor_receive_device(state->monitor.get()));
        if (!device) return G_SOURCE_CONTINUE;
        std::string_view action = udev_device_get_action(device.get()) ? udev_device_get_action(device.get()) : "";
        if (action == "add") {
            if (const char* node = wantedNode(device.get())) state->changed(node, true);
        } else if (action == "remove") {
            // Removals skip the keyboard and mouse check, so the callback can be given a node it
            // was never told was added.
            if (const char* node = udev_device_get_devnode(device.get())) state->changed(node, false);
        }
        return G_SOURCE_CONTINUE;
    });
}

} // namespace

UdevDeviceWatch::UdevDeviceWatch() : state_(std::make_unique<State>()) {}

UdevDeviceWatch::~UdevDeviceWatch() = default;

void UdevDeviceWatch::start(Changed changed) {
    // Stored before anything can report, as the listing below calls it before start() returns.
    state_->changed = std::move(changed);
    if (!state_->context) return;
    // The monitor first, so a device added while the present ones are listed is not missed.
    state_->monitor.reset(udev_monitor_new_from_netlink(state_->context.get(), "udev"));
    // The filter is set before receiving begins, so that other subsystems' devices do not queue
    // up. If a step fails, `watch` stays 0 and the listing still runs.
    if (state_->monitor && udev_monitor_filter_add_match_subsystem_devtype(state_->monitor.get(), "input", nullptr) >= 0 &&
        udev_monitor_enable_receiving(state_->monitor.get()) >= 0) {
        state_->watch = g_unix_fd_add(udev_monitor_get_fd(state_->monitor.get()),
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), onAnnounced,
                                      state_.get());
    }

    std::unique_ptr<udev_enumerate, EnumerateUnref> listing(udev_enumerate_new(state_->context.get()));
    if (!listing) return;
    udev_enumerate_add_match_subsystem(listing.get(), "input");
    udev_enumerate_scan_devices(listing.get());
    udev_list_entry* entry = nullptr;
    // A device added after the monitor began receiving can be both listed here and announced
    // later, so the callback may hear of the same node twice.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(listing.get())) {
        // Null when the device has vanished since the scan.
        DevicePtr device(udev_device_new_from_syspath(state_->context.get(), udev_list_entry_get_name(entry)));
        if (const char* node = device ? wantedNode(device.get()) : nullptr) state_->changed(node, true);
    }
}

} // namespace platform::input

#include "tests/support/FakeCompositor.hpp"

#include "platform/log/CallbackGuard.hpp"

#include "virtual-keyboard-unstable-v1-server-protocol.h"

#include <sys/socket.h>
#include <wayland-server.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

namespace testsupport {

struct FakeCompositor::Impl {
    Options options;
    wl_display* display = wl_display_create();
    std::atomic<bool> stopping{false};
    std::thread thread;
    platform::files::Descriptor clientEnd;

    mutable std::mutex mutex;
    std::string keymap;
    std::vector<std::string> requests;

    // Called from wayland-server's callbacks: nothing may unwind into C.
    void record(const std::function<std::string()>& request) noexcept {
        platform::log::guardCallback("fake compositor request", [&] {
            auto text = request();
            std::lock_guard lock(mutex);
            requests.push_back(std::move(text));
        });
    }

    static Impl* of(wl_resource* resource) { return static_cast<Impl*>(wl_resource_get_user_data(resource)); }
    static void destroyed(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

    // wl_seat: devices are made and never used.
    static void device(wl_client* client, wl_resource* seat, std::uint32_t id, const wl_interface* interface) {
        wl_resource_create(client, interface, wl_resource_get_version(seat), id);
    }
    static void pointer(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_pointer_interface); }
    static void keyboard(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_keyboard_interface); }
    static void touch(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_touch_interface); }
    static constexpr struct wl_seat_interface seatCalls { pointer, keyboard, touch, destroyed };

    static void bindSeat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(seat, &seatCalls, data, nullptr);
        wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
    }

    // zwp_virtual_keyboard_v1
    static void setKeymap(wl_client*, wl_resource* keyboard, std::uint32_t, std::int32_t fd, std::uint32_t size) {
        platform::files::Descriptor file(fd);
        platform::log::guardCallback("fake compositor keymap", [&] {
            std::string text(size, '\0');
            text.resize(platform::files::readFullyAt(file.get(), 0, std::as_writable_bytes(std::span(text)), "keymap"));
            if (!text.empty() && text.back() == '\0') text.pop_back();
            std::lock_guard lock(of(keyboard)->mutex);
            of(keyboard)->keymap = text;
        });
    }
    static void key(wl_client*, wl_resource* keyboard, std::uint32_t, std::uint32_t code, std::uint32_t state) {
        of(keyboard)->record([&] { return "key " + std::to_string(code) + " " + std::to_string(state); });
    }
    static void modifiers(wl_client*, wl_resource* keyboard, std::uint32_t depressed, std::uint32_t latched,
                          std::uint32_t locked, std::uint32_t group) {
        of(keyboard)->record([&] {
            return "modifiers " + std::to_string(depressed) + " " + std::to_string(latched) + " " +
                   std::to_string(locked) + " " + std::to_string(group);
        });
    }
    static constexpr struct zwp_virtual_keyboard_v1_interface keyboardCalls { setKeymap, key, modifiers, destroyed };

    static void createKeyboard(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
        auto* self = of(manager);
        if (self->options.refusesKeyboards) {
            wl_resource_post_error(manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED, "not allowed");
            return;
        }
        auto* keyboard = wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
        wl_resource_set_implementation(keyboard, &keyboardCalls, self, nullptr);
    }
    static constexpr struct zwp_virtual_keyboard_manager_v1_interface managerCalls { createKeyboard };

    static void bindKeyboardManager(wl_client* client, void* data, std::uint32_t, std::uint32_t id) {
        auto* manager = wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, 1, id);
        wl_resource_set_implementation(manager, &managerCalls, data, nullptr);
    }

    void serve() {
        wl_event_loop* loop = wl_display_get_event_loop(display);
        while (!stopping) {
            wl_event_loop_dispatch(loop, 20);
            wl_display_flush_clients(display);
        }
    }
};

FakeCompositor::FakeCompositor(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (!impl_->display) throw std::runtime_error("fake compositor: no display");
    wl_global_create(impl_->display, &wl_seat_interface, 5, impl_.get(), Impl::bindSeat);
    if (options.virtualKeyboard)
        wl_global_create(impl_->display, &zwp_virtual_keyboard_manager_v1_interface, 1, impl_.get(),
                         Impl::bindKeyboardManager);
    // The one client is made before the compositor's thread runs: wayland-server is not to be
    // touched from two threads.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        wl_display_destroy(impl_->display);
        throw std::runtime_error("fake compositor: no socket pair");
    }
    wl_client_create(impl_->display, ends[0]);
    impl_->clientEnd = platform::files::Descriptor(ends[1]);
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

FakeCompositor::~FakeCompositor() {
    impl_->stopping = true;
    impl_->thread.join();
    wl_display_destroy_clients(impl_->display);
    wl_display_destroy(impl_->display);
}

platform::files::Descriptor FakeCompositor::connect() { return std::move(impl_->clientEnd); }

std::string FakeCompositor::keymap() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->keymap;
}

std::vector<std::string> FakeCompositor::keyboardRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

} // namespace testsupport

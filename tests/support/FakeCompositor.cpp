/*
 * Runs a small Wayland server on its own thread and plays back or records what one client does
 * with it. The wayland-server calls reach static handlers, which find the shared Impl through the
 * resource's user data and then record keyboard requests or change the clipboard state. A test's
 * thread reads results as copies taken under `mutex`, and anything that must touch Wayland objects
 * is queued through run(), which waits until serve() has executed it. The clipboard belongs either
 * to a client's source or to texts the test supplied; a change of owner is announced to the bound
 * devices with new offers.
 */
#include "tests/support/FakeCompositor.hpp"

#include "platform/log/CallbackGuard.hpp"

#include <virtual-keyboard-unstable-v1-server-protocol.h>
#include <wlr-data-control-unstable-v1-server-protocol.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

namespace testsupport {

// State shared by the test's thread and the compositor's. `keymap`, `requests` and
// `selectionTypes` are guarded by `mutex`; `devices`, `selectedSource` and `othersSelection` have
// no lock, because they are touched on the compositor's thread alone, or by the destructor once
// that thread has been joined. Keep new clipboard state on that side, or lock it.
struct FakeCompositor::Impl {
    Options options;
    wl_display* display = wl_display_create();
    // Set by the destructor and polled by serve() between dispatches, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread thread;
    platform::files::Descriptor clientEnd;

    mutable std::mutex mutex;
    std::string keymap;
    std::vector<std::string> requests;

    // Called from wayland-server's callbacks: nothing may unwind into C.
    void record(const std::function<std::string()>& request) noexcept {
        // Building the text and growing the vector can both throw, so both happen inside the
        // guard. The text is made before the lock is taken, which keeps the locked section down to
        // the append.
        platform::log::guardCallback("fake compositor request", [&] {
            auto text = request();
            std::lock_guard lock(mutex);
            requests.push_back(std::move(text));
        });
    }

    // Valid for resources whose user data is the Impl: managers, virtual keyboards, devices and
    // offers. A clipboard source stores a Source there instead, so its handlers must cast to that
    // type and go through `self`.
    static Impl* of(wl_resource* resource) { return static_cast<Impl*>(wl_resource_get_user_data(resource)); }
    // Serves the protocols' destroy and release requests. Destroying the resource also runs its
    // destructor callback if one was set, which is how sourceGone and deviceGone get called.
    static void destroyed(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

    // wl_seat: devices are made and never used.
    static void device(wl_client* client, wl_resource* seat, std::uint32_t id, const wl_interface* interface) {
        // The new object takes the version the client bound the seat with, as Wayland children
        // inherit their parent's version.
        wl_resource_create(client, interface, wl_resource_get_version(seat), id);
    }
    static void pointer(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_pointer_interface); }
    static void keyboard(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_keyboard_interface); }
    static void touch(wl_client* c, wl_resource* s, std::uint32_t id) { device(c, s, id, &wl_touch_interface); }
    // These tables are filled by position, so the handlers must stay in the order in which the
    // protocol declares its requests.
    static constexpr struct wl_seat_interface seatCalls { pointer, keyboard, touch, destroyed };

    static void bindSeat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(seat, &seatCalls, data, nullptr);
        // A client learns from this event that the seat has a keyboard; pointer and touch are not
        // announced.
        wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
    }

    // zwp_virtual_keyboard_v1
    static void setKeymap(wl_client*, wl_resource* keyboard, std::uint32_t, std::int32_t fd, std::uint32_t size) {
        // The handler owns the descriptor it is passed. Wrapping it before anything can throw
        // closes it on each way out.
        platform::files::Descriptor file(fd);
        platform::log::guardCallback("fake compositor keymap", [&] {
            // `size` is the client's figure and may count a terminating NUL. The text is cut to
            // the length the read returned and then loses one trailing NUL, so a 5-byte "abcd\0"
            // is kept as "abcd". An empty read must skip the back() call, which is undefined on an
            // empty string.
            std::string text(size, '\0');
            text.resize(platform::files::readFullyAt(file.get(), 0, std::as_writable_bytes(std::span(text)), "keymap"));
            if (!text.empty() && text.back() == '\0') text.pop_back();
            std::lock_guard lock(of(keyboard)->mutex);
            of(keyboard)->keymap = text;
        });
    }
    static void key(wl_client*, wl_resource* keyboard, std::uint32_t, std::uint32_t code, std::uint32_t state) {
        // The timestamp is left out, so a test can compare whole strings: code 30 with state 1
        // gives "key 30 1".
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
            // A posted protocol error is fatal to the client's connection, so no object is made
            // for `id` after it.
            wl_resource_post_error(manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED, "not allowed");
            return;
        }
        auto* keyboard = wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
        // The keyboard carries the Impl itself, so requests from several keyboards land in one
        // common list and the latest keymap replaces the one before.
        wl_resource_set_implementation(keyboard, &keyboardCalls, self, nullptr);
    }
    static constexpr struct zwp_virtual_keyboard_manager_v1_interface managerCalls { createKeyboard };

    static void bindKeyboardManager(wl_client* client, void* data, std::uint32_t, std::uint32_t id) {
        auto* manager = wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, 1, id);
        wl_resource_set_implementation(manager, &managerCalls, data, nullptr);
    }

    // The clipboard: a client's source, or what the test put there as another client.
    struct Source {
        Impl* self;
        std::vector<std::string> types;
    };
    std::vector<wl_resource*> devices;
    // At most one of `selectedSource` and `othersSelection` holds the clipboard: select() clears
    // the map and copyFromOtherClient() resets the pointer. With both empty, so is the clipboard.
    wl_resource* selectedSource = nullptr;
    std::map<std::string, std::string> othersSelection;
    std::vector<std::string> selectionTypes; // under `mutex`, for the test

    // A client's source comes first, with its types in the order it offered them; the test's own
    // texts are listed in the map's sorted order. It reads unlocked state, so call it on the
    // compositor's thread.
    std::vector<std::string> currentTypes() const {
        if (selectedSource) return static_cast<Source*>(wl_resource_get_user_data(selectedSource))->types;
        std::vector<std::string> types;
        for (const auto& [type, text] : othersSelection)
            types.push_back(type);
        return types;
    }

    // Every device is told the new selection through a fresh offer.
    void announceSelection() {
        auto types = currentTypes();
        {
            // The copy for the test is published in a short scope of its own, so the lock is not
            // held while events are sent.
            std::lock_guard lock(mutex);
            selectionTypes = types;
        }
        bool empty = !selectedSource && othersSelection.empty();
        for (wl_resource* device : devices) {
            if (empty) {
                // A null offer is the protocol's way of saying that nothing is selected.
                zwlr_data_control_device_v1_send_selection(device, nullptr);
                continue;
            }
            // Id 0 makes the server allocate the id, as this object is created from the server's
            // side.
            auto* offer = wl_resource_create(wl_resource_get_client(device), &zwlr_data_control_offer_v1_interface,
                                             wl_resource_get_version(device), 0);
            wl_resource_set_implementation(offer, &offerCalls, this, nullptr);
            // The order matters to the client: data_offer introduces the object, the offer events
            // then list its types, and selection finally names it as the current clipboard.
            zwlr_data_control_device_v1_send_data_offer(device, offer);
            for (const auto& type : types)
                zwlr_data_control_offer_v1_send_offer(offer, type.c_str());
            zwlr_data_control_device_v1_send_selection(device, offer);
        }
    }

    // `source` is null when a client clears the clipboard. A displaced source is told it was
    // cancelled, but setting the same source again must not cancel it. The state is updated before
    // the announcement, which reads it.
    void select(wl_resource* source) {
        if (selectedSource && selectedSource != source) zwlr_data_control_source_v1_send_cancelled(selectedSource);
        selectedSource = source;
        othersSelection.clear();
        announceSelection();
    }

    static void receive(wl_client*, wl_resource* offer, const char* type, std::int32_t fd) {
        // This end has to be closed on return, or the reader would never see the end of the data.
        // Sending it on in an event is fine, because libwayland duplicates the descriptor it
        // queues.
        platform::files::Descriptor target(fd);
        auto* self = of(offer);
        // An offer does not remember which selection it was made for, so the request is answered
        // from whatever holds the clipboard now.
        if (self->selectedSource) {
            zwlr_data_control_source_v1_send_send(self->selectedSource, type, target.get());
            return;
        }
        platform::log::guardCallback("fake compositor receive", [&] {
            auto found = self->othersSelection.find(type);
            // For a type that is not there nothing is written, and the reader simply gets an empty
            // stream.
            if (found != self->othersSelection.end())
                platform::files::writeAll(target.get(), std::as_bytes(std::span(found->second)), "offer");
        });
    }
    static constexpr struct zwlr_data_control_offer_v1_interface offerCalls { receive, destroyed };

    static void offerType(wl_client*, wl_resource* source, const char* type) {
        platform::log::guardCallback("fake compositor source type", [&] {
            static_cast<Source*>(wl_resource_get_user_data(source))->types.emplace_back(type);
        });
    }
    static constexpr struct zwlr_data_control_source_v1_interface sourceCalls { offerType, destroyed };
    // Runs whether the client destroys the source or its connection ends. The pointer has to be
    // cleared before announcing, as currentTypes() would otherwise read from a resource that is
    // going away; the state is freed last, because `self` is reached through it.
    static void sourceGone(wl_resource* source) {
        auto* state = static_cast<Source*>(wl_resource_get_user_data(source));
        if (state->self->selectedSource == source) {
            state->self->selectedSource = nullptr;
            state->self->announceSelection();
        }
        delete state;
    }

    static void setSelection(wl_client*, wl_resource* device, wl_resource* source) { of(device)->select(source); }
    // The primary selection is accepted and ignored; nothing here tracks it.
    static void setPrimary(wl_client*, wl_resource*, wl_resource*) {}
    static constexpr struct zwlr_data_control_device_v1_interface deviceCalls { setSelection, destroyed, setPrimary };
    // Takes the device out of the list so that a later announcement does not send to a destroyed
    // resource.
    static void deviceGone(wl_resource* device) { std::erase(of(device)->devices, device); }

    static void createSource(wl_client* client, wl_resource* manager, std::uint32_t id) {
        auto* source = wl_resource_create(client, &zwlr_data_control_source_v1_interface, 1, id);
        // The Source now belongs to the resource, and sourceGone deletes it.
        wl_resource_set_implementation(source, &sourceCalls, new Source{of(manager), {}}, sourceGone);
    }
    static void getDevice(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
        auto* self = of(manager);
        auto* device =
            wl_resource_create(client, &zwlr_data_control_device_v1_interface, wl_resource_get_version(manager), id);
        wl_resource_set_implementation(device, &deviceCalls, self, deviceGone);
        // Registered first, so the announcement reaches the new device too and it learns of a
        // selection made before it existed. Devices already bound hear the current selection
        // again.
        self->devices.push_back(device);
        self->announceSelection();
    }
    static constexpr struct zwlr_data_control_manager_v1_interface clipboardCalls {
        createSource, getDevice, destroyed
    };
    static void bindClipboard(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* manager = wl_resource_create(client, &zwlr_data_control_manager_v1_interface,
                                           static_cast<int>(std::min(version, 2u)), id);
        wl_resource_set_implementation(manager, &clipboardCalls, data, nullptr);
    }

    // Work the test hands to the compositor's thread, done between two dispatches.
    std::mutex tasksMutex;
    std::vector<std::function<void()>> tasks;
    // Blocks the caller until the task has run, which is what makes it valid to capture the
    // caller's locals by reference here and in the tasks themselves. Never call it from the
    // compositor's thread: that thread would wait for a task only it can run.
    void run(std::function<void()> task) {
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard lock(tasksMutex);
            tasks.push_back([&] {
                task();
                done.set_value();
            });
        }
        finished.get();
    }

    void serve() {
        wl_event_loop* loop = wl_display_get_event_loop(display);
        while (!stopping) {
            // The 20 ms timeout bounds how long a queued task or a stop request waits when the
            // client is silent, since neither wakes the event loop.
            wl_event_loop_dispatch(loop, 20);
            std::vector<std::function<void()>> due;
            {
                std::lock_guard lock(tasksMutex);
                // Swapping the list out lets the tasks run without the lock, so queueing another
                // one does not have to wait for them.
                due.swap(tasks);
            }
            for (auto& task : due)
                task();
            // Events sent by handlers and tasks sit in the connection's buffer until this flush,
            // so it comes after both.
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
    if (options.clipboard)
        wl_global_create(impl_->display, &zwlr_data_control_manager_v1_interface, 2, impl_.get(), Impl::bindClipboard);
    // The one client is made before the compositor's thread runs: wayland-server is not to be
    // touched from two threads.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        // The destructor does not run for an object whose constructor throws, and Impl does not
        // free the display itself, so it is done by hand here.
        wl_display_destroy(impl_->display);
        throw std::runtime_error("fake compositor: no socket pair");
    }
    // The client takes over ends[0] and closes it when it is destroyed; the other end stays in
    // `clientEnd` until connect() moves it out.
    wl_client_create(impl_->display, ends[0]);
    impl_->clientEnd = platform::files::Descriptor(ends[1]);
    // Started last, once the globals and the client exist. The raw pointer stays valid because the
    // destructor joins the thread before `impl_` is released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

FakeCompositor::~FakeCompositor() {
    // The join must come before any teardown, so that no other thread is inside wayland-server.
    // Clients go before the display, and their resources' callbacks still use the Impl, which
    // outlives this body.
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

void FakeCompositor::copyFromOtherClient(std::map<std::string, std::string> typed) {
    // The same takeover as select(), but without a source resource: the old owner is cancelled and
    // the texts are kept here for receive() to serve. An empty map leaves the clipboard empty and
    // sends a null selection.
    impl_->run([&] {
        if (impl_->selectedSource) zwlr_data_control_source_v1_send_cancelled(impl_->selectedSource);
        impl_->selectedSource = nullptr;
        impl_->othersSelection = std::move(typed);
        impl_->announceSelection();
    });
}

std::vector<std::string> FakeCompositor::selectionTypes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->selectionTypes;
}

platform::files::Descriptor FakeCompositor::requestSelection(const std::string& type) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("fake compositor: no pipe");
    platform::files::Descriptor readEnd(ends[0]);
    platform::files::Descriptor writeEnd(ends[1]);
    // With no client source nothing is sent, and the returned pipe is at its end as soon as
    // `writeEnd` closes on return. Otherwise the client's duplicate keeps it open until the client
    // is done writing.
    impl_->run([&] {
        if (impl_->selectedSource)
            zwlr_data_control_source_v1_send_send(impl_->selectedSource, type.c_str(), writeEnd.get());
        // Pushes the request onto the socket before run() returns, so the caller can go straight
        // on to handling the client's events.
        wl_display_flush_clients(impl_->display);
    });
    return readEnd;
}

} // namespace testsupport

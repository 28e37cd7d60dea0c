#include "platform/input/X11InputEvents.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/input/X11EventTranslator.hpp"
#include "platform/input/X11Grabs.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::input {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct Entry {
    EventMask mask;
    InputEvents::Handler handler;
    bool enabled;
    std::uint64_t serial; // names the entry to the reader thread
    bool removed = false;
    std::optional<InputCombination> combination{};
    std::uint64_t generation = 0; // counts the grab requests, so a late refusal of an old one is dropped
};

// What the reader thread is to hold for one entry: the combination, or nothing.
struct GrabRequest {
    std::uint64_t serial;
    std::uint64_t generation;
    std::optional<InputCombination> combination;
};

bool covers(EventMask mask, EventType type) { return (mask & maskBit(type)) != 0; }

// XInput 2.2, which raw events on the root window need; its major opcode in `opcode`.
bool hasInput22(Display* display, int& opcode) {
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
    return XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

// The unshifted symbol of a key: the first layout group whose symbol the key table knows, so
// that a non-Latin first layout still yields the Latin key.
x11::KeySym lookUp(Display* display, unsigned keyCode) {
    auto code = static_cast<KeyCode>(keyCode);
    x11::KeySym first = XkbKeycodeToKeysym(display, code, 0, 0);
    for (int group = 0; group < 4; ++group) {
        x11::KeySym symbol = XkbKeycodeToKeysym(display, code, group, 0);
        if (symbol == NoSymbol) continue;
        if (x11::keyCodeForKeySym(symbol) != x11::unknownKeyCode || x11::modifierFlagForKeySym(symbol) != 0)
            return symbol;
    }
    return first;
}

} // namespace

struct X11InputEvents::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(dispatch::Queue& queue) : mainQueue(queue) {}

    ~Impl() {
        if (reader.joinable()) {
            stopping = true;
            wake();
            reader.join();
        }
    }

    void wake() const {
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wakeWrite.get(), &byte, 1);
    }

    // Opens the display and starts the reader once; false when input cannot be watched.
    bool ensureStarted() {
        std::call_once(startOnce, [this] { started = start(); });
        return started;
    }

    bool start() {
        DisplayPtr opened(XOpenDisplay(nullptr));
        if (!opened || !hasInput22(opened.get(), xiOpcode)) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(opened.get(), DefaultRootWindow(opened.get()), &mask, 1);
        // Without this Xlib ends the process when the server goes away.
        XSetIOErrorExitHandler(
            opened.get(), [](Display*, void*) {}, nullptr);
        XFlush(opened.get());
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        wakeRead = files::Descriptor(pipeFds[0]);
        wakeWrite = files::Descriptor(pipeFds[1]);
        display = std::move(opened);
        reader = std::thread([this] { readEvents(); });
        return true;
    }

    // The reader thread: the only user of the display once started.
    void readEvents() {
        Display* d = display.get();
        x11::X11EventTranslator translator([d](unsigned keyCode) { return lookUp(d, keyCode); });
        x11::X11Grabs grabs(d);
        char keys[32];
        XQueryKeymap(d, keys);
        for (unsigned code = 8; code < 256; ++code) {
            if (keys[code / 8] & (1 << (code % 8))) translator.noteHeld(code);
        }
        while (!stopping) {
            // The events first: a grab asked for meanwhile is then taken under the mapping
            // they announce.
            bool remapped = false;
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == MappingNotify) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    remapped = remapped || event.xmapping.request != MappingPointer;
                    continue;
                }
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(d, cookie))
                    continue;
                post(translate(translator, cookie->evtype, *static_cast<XIRawEvent*>(cookie->data)));
                XFreeEventData(d, cookie);
            }
            // A change comes as several notices; the keys are taken again once for all of them.
            if (remapped) reportLost(grabs.retakeKeys());
            settleGrabs(grabs);
            // Taking grabs waits for the server's replies, and events that came before them are
            // read into the queue meanwhile: the connection would not wake the poll for them.
            if (XQLength(d) > 0) continue;
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
            if (fds[1].revents & POLLIN) drainWake();
        }
    }

    void drainWake() const {
        char bytes[64];
        while (::read(wakeRead.get(), bytes, sizeof bytes) > 0) {
        }
    }

    // Reader thread: takes and gives up what the taps asked for, in the order they asked.
    void settleGrabs(x11::X11Grabs& grabs) {
        std::vector<GrabRequest> asked;
        {
            std::lock_guard lock(requestsMutex);
            asked.swap(requests);
        }
        for (const auto& request : asked) {
            held.erase(request.serial);
            if (!request.combination) {
                grabs.release(request.serial);
            } else if (grabs.take(request.serial, *request.combination)) {
                held.emplace(request.serial, request);
            } else {
                postRefusal(request);
            }
        }
    }

    // Reader thread: the grabs a keyboard mapping change took away are refusals of the
    // requests that made them.
    void reportLost(const std::vector<std::uint64_t>& serials) {
        for (auto serial : serials) {
            auto found = held.find(serial);
            if (found == held.end()) continue;
            postRefusal(found->second);
            held.erase(found);
        }
    }

    void postRefusal(const GrabRequest& request) {
        mainQueue.post([weak = weak_from_this(), request] {
            if (auto self = weak.lock()) self->refused(request);
        });
    }

    // Main thread: an entry asks to hold what its state now says (nothing while disabled).
    void askToHold(Entry& entry) {
        bool holds = entry.enabled && !entry.removed && entry.combination;
        GrabRequest request{entry.serial, ++entry.generation,
                            holds ? entry.combination : std::optional<InputCombination>{}};
        {
            std::lock_guard lock(requestsMutex);
            requests.push_back(request);
        }
        wake();
    }

    // Main thread: tells the entry its combination was refused, unless it asked again since.
    void refused(const GrabRequest& request) {
        for (const auto& entry : entries) {
            if (entry->serial == request.serial && entry->generation == request.generation) {
                auto handler = entry->handler; // the handler may destroy the tap
                handler(InputEvent{.type = EventType::combinationRefused});
                return;
            }
        }
    }

    static std::optional<InputEvent> translate(x11::X11EventTranslator& translator, int type, const XIRawEvent& raw) {
        auto detail = static_cast<unsigned>(raw.detail);
        switch (type) {
        case XI_RawKeyPress: return translator.keyPress(detail, (raw.flags & XIKeyRepeat) != 0);
        case XI_RawKeyRelease: translator.keyRelease(detail); return std::nullopt;
        case XI_RawButtonPress: return translator.buttonPress(detail);
        case XI_RawButtonRelease: return translator.buttonRelease(detail);
        default: return std::nullopt;
        }
    }

    void post(std::optional<InputEvent> event) {
        if (!event) return;
        mainQueue.post([weak = weak_from_this(), event = *event] {
            if (auto self = weak.lock()) self->deliver(event);
        });
    }

    // Main thread.
    void deliver(const InputEvent& event) {
        auto snapshot = entries;
        for (const auto& entry : snapshot) {
            if (!entry->removed && entry->enabled && covers(entry->mask, event.type)) entry->handler(event);
        }
    }

    std::shared_ptr<Entry> add(EventMask mask, Handler handler, bool enabled) {
        auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), enabled, ++lastSerial});
        entries.push_back(entry);
        return entry;
    }

    void remove(const std::shared_ptr<Entry>& entry) {
        entry->removed = true;
        if (entry->combination) askToHold(*entry);
        std::erase(entries, entry);
    }

    dispatch::Queue& mainQueue;
    std::once_flag startOnce;
    bool started = false;
    DisplayPtr display;
    int xiOpcode = 0;
    files::Descriptor wakeRead;
    files::Descriptor wakeWrite;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::vector<std::shared_ptr<Entry>> entries; // main thread only
    std::uint64_t lastSerial = 0;                // main thread only
    std::mutex requestsMutex;
    std::vector<GrabRequest> requests;         // under requestsMutex
    std::map<std::uint64_t, GrabRequest> held; // reader thread only: the request each grab serves
};

namespace {

// A handler's place in the list, given up when the tap or monitor is destroyed.
class Registration {
public:
    Registration(std::weak_ptr<X11InputEvents::Impl> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    ~Registration() {
        if (auto owner = owner_.lock()) owner->remove(entry_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

protected:
    Entry& entry() const { return *entry_; }
    void askToHold() const {
        if (auto owner = owner_.lock()) owner->askToHold(*entry_);
    }

private:
    std::weak_ptr<X11InputEvents::Impl> owner_;
    std::shared_ptr<Entry> entry_;
};

class X11Tap final : public EventTap, private Registration {
public:
    using Registration::Registration;
    // Raw events are never switched off by the server; enabling gates delivery and the grab.
    void setEnabled(bool enabled) override {
        if (entry().enabled == enabled) return;
        entry().enabled = enabled;
        if (entry().combination) askToHold();
    }
    bool isEnabled() const override { return entry().enabled; }
    void setCombination(std::optional<InputCombination> combination) override {
        if (entry().combination == combination) return;
        entry().combination = combination;
        askToHold();
    }
};

class X11Monitor final : public GlobalMonitor, private Registration {
public:
    using Registration::Registration;
};

} // namespace

bool X11InputEvents::isAvailable() {
    DisplayPtr display(XOpenDisplay(nullptr));
    int opcode = 0, event = 0, error = 0;
    return display && hasInput22(display.get(), opcode) &&
           XQueryExtension(display.get(), "XTEST", &opcode, &event, &error);
}

X11InputEvents::X11InputEvents(dispatch::Queue& mainQueue) : impl_(std::make_shared<Impl>(mainQueue)) {}
X11InputEvents::~X11InputEvents() = default;

std::unique_ptr<EventTap> X11InputEvents::createTap(EventMask mask, Handler handler) {
    if (!impl_->ensureStarted()) return nullptr;
    return std::make_unique<X11Tap>(impl_, impl_->add(mask, std::move(handler), false));
}

std::unique_ptr<GlobalMonitor> X11InputEvents::addGlobalMonitor(EventMask mask, Handler handler) {
    if (!impl_->ensureStarted()) return nullptr;
    return std::make_unique<X11Monitor>(impl_, impl_->add(mask, std::move(handler), true));
}

} // namespace platform::input

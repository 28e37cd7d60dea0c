#include "platform/input/X11InputEvents.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/input/X11EventTranslator.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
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
    bool removed = false;
};

bool covers(EventMask mask, EventType type) { return (mask & maskBit(type)) != 0; }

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
            char wake = 1;
            [[maybe_unused]] auto ignored = ::write(wakeWrite.get(), &wake, 1);
            reader.join();
        }
    }

    // Opens the display and starts the reader once; false when input cannot be watched.
    bool ensureStarted() {
        std::call_once(startOnce, [this] { started = start(); });
        return started;
    }

    bool start() {
        DisplayPtr opened(XOpenDisplay(nullptr));
        if (!opened) return false;
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(opened.get(), "XInputExtension", &xiOpcode, &event, &error)) return false;
        if (XIQueryVersion(opened.get(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
            return false;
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
        char keys[32];
        XQueryKeymap(d, keys);
        for (unsigned code = 8; code < 256; ++code) {
            if (keys[code / 8] & (1 << (code % 8))) translator.noteHeld(code);
        }
        while (!stopping) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == MappingNotify) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    continue;
                }
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(d, cookie))
                    continue;
                post(translate(translator, cookie->evtype, *static_cast<XIRawEvent*>(cookie->data)));
                XFreeEventData(d, cookie);
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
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
        auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), enabled});
        entries.push_back(entry);
        return entry;
    }

    void remove(const std::shared_ptr<Entry>& entry) {
        entry->removed = true;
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

private:
    std::weak_ptr<X11InputEvents::Impl> owner_;
    std::shared_ptr<Entry> entry_;
};

class X11Tap final : public EventTap, private Registration {
public:
    using Registration::Registration;
    // Raw events are never switched off by the server; enabling only gates delivery.
    void setEnabled(bool enabled) override { entry().enabled = enabled; }
    bool isEnabled() const override { return entry().enabled; }
    // Listens only, for now: the combination's events still reach the application in front.
    void setCombination(std::optional<InputCombination>) override {}
};

class X11Monitor final : public GlobalMonitor, private Registration {
public:
    using Registration::Registration;
};

} // namespace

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

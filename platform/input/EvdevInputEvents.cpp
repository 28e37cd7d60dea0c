#include "platform/input/EvdevInputEvents.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/input/EvdevEventTranslator.hpp"
#include "platform/input/EvdevRecordReader.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <glib-unix.h>
#include <libevdev/libevdev.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

namespace platform::input {
namespace {

// One read takes this many records at most; a readable device is read a few times per wake,
// so a flood from one device cannot hold the main loop.
constexpr std::size_t recordsPerRead = 64;
constexpr int readsPerWake = 16;

struct Entry {
    EventMask mask;
    InputEvents::Handler handler;
    bool isTap;
    bool enabled = false;
    bool alive = true;
};

struct Device {
    files::Descriptor stream;
    EvdevRecordReader reader;
    guint watch = 0;

    ~Device() {
        if (watch) g_source_remove(watch);
    }
};

bool covers(const Entry& entry, EventType type) {
    return entry.alive && (!entry.isTap || entry.enabled) && (maskBit(type) == 0 || (entry.mask & maskBit(type)));
}

// A device node with no keys or buttons (an accelerometer, a lid switch) is not read. A node
// that is no input device at all (a recording) is read as one.
bool hasKeysOrIsRecording(int fd) {
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) < 0) return true;
    bool keys = libevdev_has_event_type(device, EV_KEY) != 0;
    libevdev_free(device);
    return keys;
}

} // namespace

struct EvdevInputEvents::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::unique_ptr<EvdevDeviceWatch> watch, EvdevKeymap keymap)
        : watch(std::move(watch)), keymap(std::move(keymap)) {}

    std::unique_ptr<EvdevDeviceWatch> watch;
    EvdevKeymap keymap;
    EvdevEventTranslator translator{keymap};
    bool started = false;
    std::vector<std::shared_ptr<Entry>> entries;
    std::map<std::filesystem::path, std::unique_ptr<Device>> devices;
    std::set<std::filesystem::path> refused;
    std::vector<std::byte> buffer = std::vector<std::byte>(recordsPerRead * EvdevRecordReader::recordSize);

    // What a device's watch knows of its owner.
    struct Reading {
        std::weak_ptr<Impl> owner;
        std::filesystem::path node;
    };

    void ensureStarted() {
        if (started) return;
        started = true;
        std::weak_ptr<Impl> weak = shared_from_this();
        watch->start([weak](const std::filesystem::path& node, bool added) {
            if (auto self = weak.lock()) added ? self->add(node) : self->remove(node);
        });
    }

    void add(const std::filesystem::path& node) {
        if (devices.contains(node)) return;
        auto device = std::make_unique<Device>();
        try {
            device->stream = files::openStream(node);
        } catch (const PlatformError& error) {
            if (error.code() == EACCES || error.code() == EPERM) refused.insert(node);
            return;
        }
        refused.erase(node);
        if (!hasKeysOrIsRecording(device->stream.get())) return;
        device->watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, device->stream.get(),
                                           static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), onReadable,
                                           new Reading{weak_from_this(), node}, deleteReading);
        devices.emplace(node, std::move(device));
    }

    void remove(const std::filesystem::path& node) {
        devices.erase(node);
        refused.erase(node);
    }

    // A handler's exception is logged and the device stays watched.
    static gboolean onReadable(gint, GIOCondition, gpointer data) noexcept {
        return log::guardCallback("input device reader", gboolean{G_SOURCE_CONTINUE}, [&]() -> gboolean {
            auto* reading = static_cast<Reading*>(data);
            auto self = reading->owner.lock();
            return self && self->read(reading->node) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        });
    }

    static void deleteReading(gpointer data) noexcept { delete static_cast<Reading*>(data); }

    // Reads what the device has; false when it is gone (ended, failed, or removed meanwhile).
    bool read(const std::filesystem::path& node) {
        for (int pass = 0; pass < readsPerWake; ++pass) {
            auto found = devices.find(node);
            if (found == devices.end()) return false;
            Device& device = *found->second;
            std::optional<std::size_t> got;
            try {
                got = files::readAvailable(device.stream.get(), buffer, node.string());
            } catch (const PlatformError&) {
                got = 0; // unplugged (ENODEV) or failing: it is gone
            }
            if (!got) return true;
            if (*got == 0) {
                device.watch = 0; // the source ends with this callback
                devices.erase(found);
                return false;
            }
            std::vector<InputEvent> events;
            for (const auto& record : device.reader.feed(std::span(buffer.data(), *got)))
                if (auto event = translator.translate(record)) events.push_back(*event);
            for (const auto& event : events) deliver(event);
        }
        return devices.contains(node);
    }

    // To every live, enabled entry the event's kind is asked of; a handler may remove entries.
    void deliver(const InputEvent& event) {
        auto snapshot = entries;
        for (const auto& entry : snapshot)
            if (covers(*entry, event.type)) entry->handler(event);
    }

    void forget(const std::shared_ptr<Entry>& entry) {
        entry->alive = false;
        std::erase(entries, entry);
    }
};

namespace {

class Registration {
public:
    Registration(std::weak_ptr<EvdevInputEvents::Impl> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    ~Registration() {
        entry_->alive = false;
        if (auto owner = owner_.lock()) owner->forget(entry_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

protected:
    Entry& entry() const { return *entry_; }

private:
    std::weak_ptr<EvdevInputEvents::Impl> owner_;
    std::shared_ptr<Entry> entry_;
};

class EvdevTap final : public EventTap, private Registration {
public:
    using Registration::Registration;
    void setEnabled(bool enabled) override { entry().enabled = enabled; }
    bool isEnabled() const override { return entry().enabled; }
    // Listen-only: the combination is not taken from the application in front.
    void setCombination(std::optional<InputCombination>) override {}
};

class EvdevMonitor final : public GlobalMonitor, private Registration {
public:
    using Registration::Registration;
};

} // namespace

EvdevInputEvents::EvdevInputEvents(std::unique_ptr<EvdevDeviceWatch> watch, EvdevKeymap keymap)
    : impl_(std::make_shared<Impl>(std::move(watch), std::move(keymap))) {}

EvdevInputEvents::~EvdevInputEvents() = default;

bool EvdevInputEvents::isAvailable(files::FileSystem& fileSystem, const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> nodes;
    try {
        nodes = fileSystem.list(folder);
    } catch (const PlatformError&) {
        return false;
    }
    return std::any_of(nodes.begin(), nodes.end(), [&](const std::filesystem::path& node) {
        if (!node.filename().string().starts_with("event")) return false;
        try {
            fileSystem.open(folder / node.filename(), {.nonBlocking = true});
            return true;
        } catch (const PlatformError&) {
            return false;
        }
    });
}

std::unique_ptr<EventTap> EvdevInputEvents::createTap(EventMask mask, Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), true});
    impl_->entries.push_back(entry);
    impl_->ensureStarted();
    return std::make_unique<EvdevTap>(impl_, std::move(entry));
}

std::unique_ptr<GlobalMonitor> EvdevInputEvents::addGlobalMonitor(EventMask mask, Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), false});
    impl_->entries.push_back(entry);
    impl_->ensureStarted();
    return std::make_unique<EvdevMonitor>(impl_, std::move(entry));
}

std::size_t EvdevInputEvents::deviceCount() const { return impl_->devices.size(); }

std::size_t EvdevInputEvents::refusedCount() const { return impl_->refused.size(); }

} // namespace platform::input

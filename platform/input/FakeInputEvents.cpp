#include "platform/input/FakeInputEvents.hpp"

#include <algorithm>

namespace platform::input {

struct FakeInputEvents::Registry {
    struct Entry {
        EventMask mask;
        Handler handler;
        bool isTap;
        bool enabled;
    };
    std::vector<std::shared_ptr<Entry>> entries;

    void remove(const std::shared_ptr<Entry>& entry) { std::erase(entries, entry); }
};

namespace {

using Entry = FakeInputEvents::Registry::Entry;

bool covers(EventMask mask, EventType type) {
    return type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput ||
           (mask & maskBit(type)) != 0;
}

class FakeTap final : public EventTap {
public:
    FakeTap(std::weak_ptr<FakeInputEvents::Registry> registry, std::shared_ptr<Entry> entry)
        : registry_(std::move(registry)), entry_(std::move(entry)) {}
    ~FakeTap() override {
        if (auto registry = registry_.lock()) registry->remove(entry_);
    }
    void setEnabled(bool enabled) override { entry_->enabled = enabled; }
    bool isEnabled() const override { return entry_->enabled; }

private:
    std::weak_ptr<FakeInputEvents::Registry> registry_;
    std::shared_ptr<Entry> entry_;
};

class FakeMonitor final : public GlobalMonitor {
public:
    FakeMonitor(std::weak_ptr<FakeInputEvents::Registry> registry, std::shared_ptr<Entry> entry)
        : registry_(std::move(registry)), entry_(std::move(entry)) {}
    ~FakeMonitor() override {
        if (auto registry = registry_.lock()) registry->remove(entry_);
    }

private:
    std::weak_ptr<FakeInputEvents::Registry> registry_;
    std::shared_ptr<Entry> entry_;
};

} // namespace

FakeInputEvents::FakeInputEvents() : registry_(std::make_shared<Registry>()) {}
FakeInputEvents::~FakeInputEvents() = default;

std::unique_ptr<EventTap> FakeInputEvents::createTap(EventMask mask, Handler handler) {
    if (refusesTaps_) return nullptr;
    ++tapsCreated_;
    lastTapMask_ = mask;
    auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), true, false});
    registry_->entries.push_back(entry);
    return std::make_unique<FakeTap>(registry_, entry);
}

std::unique_ptr<GlobalMonitor> FakeInputEvents::addGlobalMonitor(EventMask mask, Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{mask, std::move(handler), false, true});
    registry_->entries.push_back(entry);
    return std::make_unique<FakeMonitor>(registry_, entry);
}

void FakeInputEvents::emit(const InputEvent& event) {
    // A handler may create or destroy taps: deliver to a snapshot.
    auto snapshot = registry_->entries;
    for (const auto& entry : snapshot) {
        if (entry->enabled && covers(entry->mask, event.type)) entry->handler(event);
    }
}

void FakeInputEvents::disableTaps(EventType notice) {
    auto snapshot = registry_->entries;
    for (const auto& entry : snapshot) {
        if (!entry->isTap) continue;
        entry->enabled = false;
        entry->handler(InputEvent{.type = notice});
    }
}

std::size_t FakeInputEvents::liveTaps() const {
    return static_cast<std::size_t>(std::ranges::count_if(registry_->entries, [](auto& e) { return e->isTap; }));
}

std::size_t FakeInputEvents::liveMonitors() const { return registry_->entries.size() - liveTaps(); }

} // namespace platform::input

#include "platform/input/FakeInputEvents.hpp"

#include <algorithm>

namespace platform::input {

struct FakeInputEvents::Registry {
    struct Entry {
        EventMask mask;
        Handler handler;
        bool isTap;
        bool enabled;
        std::optional<InputCombination> combination{};
        bool held = false;
    };
    std::vector<std::shared_ptr<Entry>> entries;
    bool refusesCombinations = false;

    // Takes or gives up the entry's combination as its state now asks.
    void settle(Entry& entry) const {
        bool wanted = entry.enabled && entry.combination.has_value();
        if (wanted == entry.held) return;
        entry.held = wanted && !refusesCombinations;
        if (wanted && !entry.held) entry.handler(InputEvent{.type = EventType::combinationRefused});
    }

    void remove(const std::shared_ptr<Entry>& entry) { std::erase(entries, entry); }
};

namespace {

using Entry = FakeInputEvents::Registry::Entry;

bool covers(EventMask mask, EventType type) { return maskBit(type) == 0 || (mask & maskBit(type)) != 0; }

class FakeTap final : public EventTap {
public:
    FakeTap(std::weak_ptr<FakeInputEvents::Registry> registry, std::shared_ptr<Entry> entry)
        : registry_(std::move(registry)), entry_(std::move(entry)) {}
    ~FakeTap() override {
        if (auto registry = registry_.lock()) registry->remove(entry_);
    }
    void setEnabled(bool enabled) override {
        entry_->enabled = enabled;
        settleIfLive();
    }
    bool isEnabled() const override { return entry_->enabled; }
    void setCombination(std::optional<InputCombination> combination) override {
        entry_->combination = combination;
        entry_->held = false;
        settleIfLive();
    }

private:
    void settleIfLive() const {
        if (auto registry = registry_.lock()) registry->settle(*entry_);
    }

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
        registry_->settle(*entry);
        entry->handler(InputEvent{.type = notice});
    }
}

void FakeInputEvents::setRefusesCombinations(bool refuses) { registry_->refusesCombinations = refuses; }

std::vector<InputCombination> FakeInputEvents::heldCombinations() const {
    std::vector<InputCombination> held;
    for (const auto& entry : registry_->entries) {
        if (entry->held) held.push_back(*entry->combination);
    }
    return held;
}

std::size_t FakeInputEvents::liveTaps() const {
    return static_cast<std::size_t>(std::ranges::count_if(registry_->entries, [](auto& e) { return e->isTap; }));
}

std::size_t FakeInputEvents::liveMonitors() const { return registry_->entries.size() - liveTaps(); }

} // namespace platform::input

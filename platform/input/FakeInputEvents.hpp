#pragma once

#include "platform/input/InputEvents.hpp"

#include <memory>
#include <vector>

namespace platform::input {

// In-process input events for tests. emit() hands an event synchronously to every enabled tap
// and every monitor whose mask covers it, as the main thread would; disableTaps() plays the
// system switching the taps off. A tap holds its combination while enabled; with
// setRefusesCombinations(true) each attempt to take one is answered at once with a
// combinationRefused notice. Not thread-safe: use it from the test's thread.
class FakeInputEvents final : public InputEvents {
public:
    FakeInputEvents();
    ~FakeInputEvents() override;

    std::unique_ptr<EventTap> createTap(EventMask mask, Handler handler) override;
    std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask mask, Handler handler) override;
    bool offersMouseButtons() const override { return offersMouseButtons_; }

    void emit(const InputEvent& event);
    // Disables every live tap and delivers `notice` (one of the tap-disabled kinds) to each.
    void disableTaps(EventType notice);
    void setRefusesTaps(bool refuses) { refusesTaps_ = refuses; }
    void setRefusesCombinations(bool refuses);
    // Plays a backend that binds keys only (as the desktop's shortcuts portal does).
    void setOffersMouseButtons(bool offers) { offersMouseButtons_ = offers; }

    std::size_t tapsCreated() const { return tapsCreated_; }
    std::size_t liveTaps() const;
    std::size_t liveMonitors() const;
    // Mask of the most recently created tap.
    EventMask lastTapMask() const { return lastTapMask_; }
    // The combinations the live taps hold now (set and enabled, not refused).
    std::vector<InputCombination> heldCombinations() const;

    struct Registry;

private:
    std::shared_ptr<Registry> registry_;
    bool refusesTaps_ = false;
    bool offersMouseButtons_ = true;
    std::size_t tapsCreated_ = 0;
    EventMask lastTapMask_ = 0;
};

} // namespace platform::input

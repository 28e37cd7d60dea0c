#pragma once

#include <string>
#include <vector>

namespace platform::ui {

// The calls the desktop fakes saw, one line each in the order they came ("panel.setFrame(...)").
// Several fakes (and a test's own hooks) may share one journal to see how calls interleave.
// Not thread-safe: like the fakes, used from the test's thread.
class FakeJournal {
public:
    void add(std::string entry) { entries_.push_back(std::move(entry)); }
    const std::vector<std::string>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    std::vector<std::string> entries_;
};

} // namespace platform::ui

#pragma once

#include "platform/ui/RunningApplications.hpp"

#include <string>
#include <vector>

namespace platform::ui {

// The running applications a test says there are; counts how often they were asked for.
class FakeRunningApplications final : public RunningApplications {
public:
    std::vector<std::string> running;
    int reads = 0;

    std::vector<std::string> identifiers() override {
        ++reads;
        return running;
    }
};

} // namespace platform::ui

#pragma once

#include <string>
#include <vector>

namespace platform::ui {

// The applications running in the user's session, by their application identifier
// ("org.example.Editor"). Applications without one are not listed. Main thread only.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    virtual std::vector<std::string> identifiers() = 0;
};

} // namespace platform::ui

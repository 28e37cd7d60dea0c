#pragma once

#include "platform/ui/RunningApplications.hpp"

#include <memory>

namespace platform::ui {

// The running applications of the session as the session bus knows them: an application that
// registers its application identifier owns that name on the bus. The names are followed
// without blocking (listed once when the bus connects, then kept current from the bus's
// name-owner notices), so identifiers() answers from memory. Without a session bus the list
// is empty. Main (GLib) thread only.
class SessionBusApplications final : public RunningApplications {
public:
    SessionBusApplications();
    ~SessionBusApplications() override;
    SessionBusApplications(const SessionBusApplications&) = delete;
    SessionBusApplications& operator=(const SessionBusApplications&) = delete;

    std::vector<std::string> identifiers() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::ui

#pragma once

#include "platform/media/ChildProcess.hpp"

#include <map>
#include <string>

namespace platform::media {

// Starts children with posix_spawn: an argument vector, never a shell. The child inherits the
// environment, with `environment` laid over it, starts with default signal dispositions and an
// empty signal mask, and inherits no descriptor beyond its three standard ones. One thread reads
// each child's output and one waits for its end. Safe from any thread.
class SpawnProcessLauncher final : public ProcessLauncher {
public:
    explicit SpawnProcessLauncher(std::map<std::string, std::string> environment = {})
        : environment_(std::move(environment)) {}

    std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, ChildHandlers handlers) override;

private:
    std::map<std::string, std::string> environment_;
};

} // namespace platform::media

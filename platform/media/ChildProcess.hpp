#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

// What to start: an executable by path (no search, no shell) and its arguments, which reach it
// exactly as given. The child's standard input and standard error are the null device; its
// standard output is a pipe read by the launcher.
struct LaunchRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments; // without the program name
    bool operator==(const LaunchRequest&) const = default;
};

// Where a child's output and end are reported. Both run on threads of the launcher, never on
// the caller's; they must only hand work on (they may run after the child object is gone, so
// they must hold what they use). onOutput gets each chunk read, and once an empty chunk at end
// of file; onExit gets the wait status once the child has ended.
struct ChildHandlers {
    std::function<void(std::string bytes)> onOutput;
    std::function<void(int waitStatus)> onExit;
};

// A running child process. Destroying it ends the child (forcefully when it is still running)
// and waits for the launcher's threads, so no handler runs afterwards except one already in
// progress. Safe from any thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Asks the child to end (SIGTERM); nothing once it has ended.
    virtual void terminate() = 0;
    virtual long pid() const = 0;
};

// Starts child processes. Safe from any thread.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the child; throws platform::PlatformError when it cannot be started.
    virtual std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, ChildHandlers handlers) = 0;
};

} // namespace platform::media

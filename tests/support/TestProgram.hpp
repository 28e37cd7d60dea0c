#pragma once

#include "platform/media/SpawnProcessLauncher.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program a test runs beside it (a server, a helper window, a tool): started with an argument
// vector and the test's environment with `environment` laid over it, its standard output read
// line by line, ended (SIGTERM, then forcefully) when destroyed. Safe from any thread.
class TestProgram {
public:
    // Throws platform::PlatformError when the program cannot be started.
    TestProgram(const std::filesystem::path& executable, std::vector<std::string> arguments,
                std::map<std::string, std::string> environment = {});
    ~TestProgram();
    TestProgram(const TestProgram&) = delete;
    TestProgram& operator=(const TestProgram&) = delete;

    // The next output line not yet taken, waiting for it at most `seconds`; nothing when none
    // came in time or the output ended first. Once the program has ended, what it wrote is read
    // to the end of its output (waiting at most `drainWait` for a process it left behind to
    // close it), and a last line without a line break counts as a line.
    std::optional<std::string> nextLine(double seconds);
    // The wait status once the program has ended, waiting at most `seconds`.
    std::optional<int> waitForExit(double seconds);

    // Whether `name` is an executable file, for skipping a test whose program is not installed.
    static bool installed(const std::filesystem::path& name);

private:
    static constexpr double drainWait = 10; // s

    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text; // read and not yet taken
        bool closed = false;
        std::optional<int> status;
    };

    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    platform::media::SpawnProcessLauncher launcher_;
    std::unique_ptr<platform::media::ChildProcess> child_;
};

} // namespace testsupport

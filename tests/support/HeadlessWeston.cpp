#include "tests/support/HeadlessWeston.hpp"

#include "platform/core/Files.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

constexpr double listenWait = 20; // s: a bound for a loaded machine, not a goal

} // namespace

HeadlessWeston::HeadlessWeston(std::filesystem::path runtime, std::string socket, std::filesystem::path log)
    : runtime_(std::move(runtime)), socket_(std::move(socket)), log_(std::move(log)) {
    // As root weston reads no configuration it is not given and needs the socket named.
    server_ = std::make_unique<TestProgram>(program,
                                            std::vector<std::string>{"--backend=headless-backend.so", "--use-pixman",
                                                                     "--width=1440", "--height=900", "--no-config",
                                                                     "--idle-time=0", "--debug", "--socket=" + socket_,
                                                                     "--log=" + log_.string()},
                                            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.string()}});
    // It listens once its socket exists; clients that connect then are served once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(listenWait);
    while (!std::filesystem::exists(runtime_ / socket_)) {
        if (server_->waitForExit(0)) throw std::runtime_error("weston ended at start: " + this->log());
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("weston did not listen: " + this->log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HeadlessWeston::~HeadlessWeston() = default;

std::string HeadlessWeston::sceneGraph() const {
    TestProgram client(debugClient, {"scene-graph"},
                       {{"XDG_RUNTIME_DIR", runtime_.string()}, {"WAYLAND_DISPLAY", socket_}});
    std::string graph;
    while (auto line = client.nextLine(listenWait))
        graph += *line + "\n";
    return graph;
}

std::string HeadlessWeston::log() const {
    try {
        return platform::files::readText(log_);
    } catch (const std::exception&) {
        return "(no log)";
    }
}

} // namespace testsupport

#include "tests/support/PrivateSessionBus.hpp"

#include "platform/core/Files.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr auto addressWait = std::chrono::seconds(20); // a bound for a loaded machine, not a goal

std::string configuration(const std::filesystem::path& folder) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" +
           folder.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

PrivateSessionBus::PrivateSessionBus() {
    auto config = folder_ / "bus.conf";
    platform::files::writeAtomically(config, configuration(folder_.path()));

    struct Output {
        std::mutex mutex;
        std::condition_variable arrived;
        std::string text;
        bool ended = false;
    };
    auto output = std::make_shared<Output>();
    platform::media::ChildHandlers handlers{
        .onOutput =
            [output](std::string bytes) {
                std::lock_guard lock(output->mutex);
                output->text += bytes;
                output->ended = output->ended || bytes.empty();
                output->arrived.notify_all();
            },
        .onExit =
            [output](int) {
                std::lock_guard lock(output->mutex);
                output->ended = true;
                output->arrived.notify_all();
            },
    };
    daemon_ = launcher_.launch(
        {"/usr/bin/dbus-daemon",
         {"--nofork", "--nopidfile", "--nosyslog", "--print-address=1", "--config-file=" + config.string()}},
        std::move(handlers));
    std::unique_lock lock(output->mutex);
    output->arrived.wait_for(lock, addressWait,
                             [&] { return output->ended || output->text.find('\n') != std::string::npos; });
    auto end = output->text.find('\n');
    if (end == std::string::npos) throw std::runtime_error("dbus-daemon told no address (run tools/bootstrap)");
    address_ = output->text.substr(0, end);
}

PrivateSessionBus::~PrivateSessionBus() {
    daemon_->terminate();
    daemon_.reset();
}

} // namespace testsupport

/*
 * Starts a dbus-daemon as a child program from a configuration written on the spot, and learns
 * where it listens from the first line it prints. The constructor blocks until that line arrives
 * or the wait runs out, so a constructed bus has an address that clients can use.
 */
#include "tests/support/PrivateSessionBus.hpp"

#include "platform/core/Files.hpp"

#include <stdexcept>

namespace testsupport {
namespace {

constexpr double addressWait = 20; // s: a bound for a loaded machine, not a goal

// With unix:dir= the daemon picks the socket's name inside the folder itself, which is why the
// address has to be read back from it.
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

    daemon_ = std::make_unique<TestProgram>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
                                                         "--config-file=" + config.string()});
    auto address = daemon_->nextLine(addressWait);
    if (!address) throw std::runtime_error("dbus-daemon told no address (run tools/bootstrap)");
    address_ = *address;
}

// Members are destroyed in reverse order of declaration, so daemon_ goes before folder_, which
// holds its socket and configuration.
PrivateSessionBus::~PrivateSessionBus() = default;

} // namespace testsupport

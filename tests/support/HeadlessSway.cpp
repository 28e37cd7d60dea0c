/*
 * Starts a private sway process and reads its state back through files and its client. The
 * constructor prepares a folder with a runtime directory and a configuration, launches sway
 * through a shell, then polls the log until the line naming the display appears. That log serves
 * the caller, the wait and the error texts, while tree() finds the IPC socket in the runtime
 * folder.
 */
#include "tests/support/HeadlessSway.hpp"

#include "platform/core/Files.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

constexpr double listenWait = 20; // s: a bound for a loaded machine, not a goal
// Must agree with the numbers spelled out in the setpriv arguments.
constexpr uid_t nobody = 65534;
constexpr const char* listening = "Running compositor on wayland display '";

// Hands a file or folder the test made to the user the compositor runs as.
void giveToCompositor(const std::filesystem::path& path) {
    if (::geteuid() == 0 && ::chown(path.c_str(), nobody, nobody) != 0)
        throw std::runtime_error("sway: cannot hand " + path.string() + " to nobody");
}

} // namespace

bool HeadlessSway::available() {
    return TestProgram::installed(program) && TestProgram::installed(client) &&
           (::geteuid() != 0 || TestProgram::installed(asUser));
}

HeadlessSway::HeadlessSway() {
    const auto runtime = folder_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    platform::files::writeAtomically(folder_ / "config", "xwayland disable\noutput HEADLESS-1 resolution 1440x900\n");
    // Ownership changes after the folder, its runtime directory and the configuration exist, since
    // each path is handed over singly, not recursively.
    for (const auto& path : {folder_.path(), runtime, folder_ / "config"})
        giveToCompositor(path);

    // The shell sends the compositor's log (its standard error) to a file.
    std::vector<std::string> command{"-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh",
                                     (folder_ / "sway.log").string()};
    // The shell opens the log while still root, and setpriv then runs sway in its place with the
    // descriptor inherited, so nobody needs no right to create the log.
    if (::geteuid() == 0) {
        for (const char* word : {asUser, "--reuid=65534", "--regid=65534", "--clear-groups"})
            command.emplace_back(word);
    }
    for (const std::string& word :
         {std::string(program), std::string("-d"), std::string("-c"), (folder_ / "config").string()})
        command.push_back(word);
    server_ = std::make_unique<TestProgram>("/bin/sh", std::move(command),
                                            std::map<std::string, std::string>{{"HOME", folder_.path().string()},
                                                                               {"XDG_RUNTIME_DIR", runtime.string()},
                                                                               {"WLR_BACKENDS", "headless"},
                                                                               {"WLR_RENDERER", "pixman"},
                                                                               {"WLR_LIBINPUT_NO_DEVICES", "1"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(listenWait);
    for (;;) {
        auto text = log();
        if (auto at = text.find(listening); at != std::string::npos) {
            at += std::string_view(listening).size();
            // The log may be read while the line is half written; without the closing quote the
            // loop tries again.
            auto end = text.find('\'', at);
            if (end != std::string::npos) {
                // A logged name of wayland-1 becomes the runtime folder's path followed by
                // /wayland-1.
                display_ = (runtime / text.substr(at, end - at)).string();
                return;
            }
        }
        if (server_->waitForExit(0)) throw std::runtime_error("sway ended at start: " + text);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sway did not listen: " + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Members go in reverse order of declaration, so server_ is destroyed before the folder it works
// in.
HeadlessSway::~HeadlessSway() = default;

std::string HeadlessSway::tree() const {
    std::string socket;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "runtime")) {
        if (entry.path().filename().string().starts_with("sway-ipc.")) socket = entry.path().string();
    }
    if (socket.empty()) return {};
    TestProgram query(client, {"-s", socket, "-r", "-t", "get_tree"});
    std::string tree;
    while (auto line = query.nextLine(listenWait))
        tree += *line + "\n";
    return tree;
}

std::string HeadlessSway::log() const {
    try {
        return platform::files::readText(folder_ / "sway.log");
    } catch (const std::exception&) {
        // The shell may not have created the file yet; an empty text keeps the constructor's loop
        // polling.
        return {};
    }
}

} // namespace testsupport

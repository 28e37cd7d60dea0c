/*
 * Runs a PulseAudio server as a child program from a script of three modules, and steers this
 * process's clients to it through PULSE_SERVER. The constructor writes the script, starts the
 * server, waits for its socket and pipe, and changes the variable last, so a failed start leaves
 * the environment as it was. Samples reach the server through the named pipe that its pipe source
 * reads.
 */
#include "tests/support/PrivateSoundServer.hpp"

#include "platform/core/Files.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr double startSeconds = 20; // a bound for a loaded machine, not a goal

// auth-anonymous=1 admits clients without the cookie, which lies in the server's own folder.
// Format, rate and channels must agree with sampleRate and with the raw floats that feed() writes.
std::string configuration(const std::filesystem::path& socket, const std::filesystem::path& pipe) {
    return "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n" +
           "load-module module-null-sink sink_name=quiet\n" +
           "load-module module-pipe-source source_name=" + PrivateSoundServer::sourceName + " file=" + pipe.string() +
           " format=float32le rate=16000 channels=1\n";
}

} // namespace

PrivateSoundServer::PrivateSoundServer() : socket_(folder_ / "native"), pipe_(folder_ / "feed.fifo") {
    auto config = folder_ / "server.pa";
    platform::files::writeAtomically(config, configuration(socket_, pipe_));
    // Everything the server keeps (runtime files, state, cookie) stays in the folder.
    server_ = std::make_unique<TestProgram>(
        program,
        std::vector<std::string>{"-n", "-F", config.string(), "--daemonize=no", "--use-pid-file=no",
                                 "--exit-idle-time=30", "--disable-shm=yes", "--log-target=stderr"},
        std::map<std::string, std::string>{{"HOME", folder_.path().string()},
                                           {"XDG_RUNTIME_DIR", folder_.path().string()},
                                           {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                           {"PULSE_RUNTIME_PATH", (folder_ / "runtime").string()},
                                           {"PULSE_STATE_PATH", (folder_ / "state").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                           {"DISPLAY", ""}});
    // The socket appears once every module is loaded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startSeconds);
    std::error_code error;
    // Both paths are polled because different modules make them. With the error_code overload a
    // failed check counts as "not there yet" instead of throwing.
    while (!std::filesystem::exists(socket_, error) || !std::filesystem::exists(pipe_, error)) {
        // A server that has already exited ends the wait at once instead of using up the 20 s.
        if (server_->waitForExit(0) || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the private PulseAudio server did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Copied into a string, since setenv may invalidate the pointer from getenv. A variable that
    // was unset leaves previousAddress_ empty, and the destructor then removes it again.
    if (const char* previous = std::getenv("PULSE_SERVER")) previousAddress_ = previous;
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
}

PrivateSoundServer::~PrivateSoundServer() {
    if (previousAddress_)
        ::setenv("PULSE_SERVER", previousAddress_->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

void PrivateSoundServer::feed(std::span<const float> samples) const {
    // The server holds the pipe open for reading, so opening it for writing never waits.
    std::ofstream pipe(pipe_, std::ios::binary | std::ios::app);
    // Raw 32-bit floats without a header: one second is 16000 samples, or 64000 bytes.
    pipe.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    // Flushing here makes a failed write visible; the stream's destructor would close the pipe
    // without reporting it.
    if (!pipe.flush()) throw std::runtime_error("the pipe source took no samples");
}

} // namespace testsupport

#include "tests/support/XvfbDisplay.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

constexpr int reportFd = 3; // where the server writes its display number

// Reads the display number the server reports, up to the line feed, within `seconds`.
std::string readDisplayNumber(int fd, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd wait{fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char chunk[32];
        auto count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return {};
        text.append(chunk, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

XvfbDisplay::XvfbDisplay(int width, int height, double startSeconds) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd = std::to_string(reportFd);
    std::vector<const char*> argv = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                                     screen.c_str(), "-nolisten",  "tcp",      "-noreset", nullptr};
    // The exec status travels back through a second pipe: it closes on a successful exec.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(pipe[0]);
        ::close(pipe[1]);
        return;
    }
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The server ends with this process, however
        // it ends (a test killed by its time limit leaves no server behind).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (pipe[1] == reportFd)
            ::fcntl(reportFd, F_SETFD, 0);
        else
            ::dup2(pipe[1], reportFd);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
        int failure = errno;
        (void)!::write(status[1], &failure, sizeof failure);
        ::_exit(127);
    }
    int forkError = errno;
    ::close(pipe[1]);
    ::close(status[1]);
    if (pid_ < 0) {
        error_ = std::string("cannot start Xvfb: ") + std::strerror(forkError);
        ::close(pipe[0]);
        ::close(status[0]);
        return;
    }
    int execError = 0;
    ssize_t got;
    do
        got = ::read(status[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        error_ = std::string("cannot start Xvfb: ") + std::strerror(execError);
        ::close(pipe[0]);
        return;
    }
    auto number = readDisplayNumber(pipe[0], startSeconds);
    ::close(pipe[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        return;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Bounded: a server that does not end within two seconds is killed.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace testsupport

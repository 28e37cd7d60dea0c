/*
 * Checks an address for control characters and an accepted scheme, then spawns the opener with it
 * and leaves a detached thread to collect the exit status.
 */
#include "platform/launch/DesktopUrlOpener.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace platform::launch {
namespace {

struct FileActions {
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t actions;
};

bool hasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

} // namespace

bool DesktopUrlOpener::isOpenable(std::string_view url) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as control characters.
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return hasScheme(url, "https") || hasScheme(url, "http") || hasScheme(url, "file");
}

bool DesktopUrlOpener::open(const std::string& url) {
    if (!isOpenable(url)) return false;
    FileActions files;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::string program = program_.string();
    std::array<char*, 3> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // The spawn functions return the error number itself and do not report through errno.
    int failed = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ);
    if (failed != 0) return false;
    // The opener hands the address on and ends; nobody waits for it but this reaper.
    std::thread([pid] {
        // The pid is captured by value because this thread outlives the call. Without the wait,
        // the ended child would stay a zombie.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace platform::launch

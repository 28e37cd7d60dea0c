#include "ParlixShell/Services/Log.hpp"

#include "platform/core/Files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace parlix {
namespace {

struct LogState {
    std::mutex pathLock;
    std::filesystem::path path;
    std::mutex fileLock; // one writer at a time, so that creating the file cannot race
};

LogState& state() {
    static LogState instance;
    return instance;
}

void writeAll(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Appends the line to the log file; any failure is ignored (the line still reaches stderr).
void appendToFile(const std::filesystem::path& path, const std::string& line) {
    if (path.empty()) return;
    std::lock_guard lock(state().fileLock);
    try {
        platform::files::createDirectories(path.parent_path());
    } catch (...) {
        return;
    }
    // O_APPEND keeps each line whole even against another process writing the same file;
    // the file is private to the user from the moment it exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

} // namespace

std::string internetDateTimeNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void setLogPath(std::filesystem::path path) {
    std::lock_guard lock(state().pathLock);
    state().path = std::move(path);
}

std::filesystem::path logPath() {
    std::lock_guard lock(state().pathLock);
    return state().path;
}

void say(std::string_view text) {
    std::string line = "[" + internetDateTimeNow() + "] ";
    line.append(text);
    line.push_back('\n');
    appendToFile(logPath(), line);
    writeAll(STDERR_FILENO, line);
}

std::string loggable(std::string_view outside) {
    std::string safe;
    safe.reserve(outside.size());
    for (unsigned char c : outside) {
        switch (c) {
        case '\n': safe += "\\n"; break;
        case '\r': safe += "\\r"; break;
        case '\t': safe += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                safe += escape;
            } else {
                safe.push_back(static_cast<char>(c));
            }
        }
    }
    return safe;
}

} // namespace parlix

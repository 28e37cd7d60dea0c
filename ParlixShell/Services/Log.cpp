#include "ParlixShell/Services/Log.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/StandardStreams.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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

// Appends the line to the log file; any failure is ignored (the line still reaches stderr).
void appendToFile(const std::filesystem::path& path, const std::string& line) {
    if (path.empty()) return;
    std::lock_guard lock(state().fileLock);
    auto& files = platform::files::FileSystem::standard();
    try {
        platform::files::createDirectories(files, path.parent_path());
        // Appending keeps each line whole even against another process writing the same file;
        // the file is private to the user from the moment it exists.
        auto file =
            files.open(path, {.access = platform::files::Access::write, .create = true, .append = true, .mode = 0600});
        file->write(platform::files::asBytes(line));
        file->close();
    } catch (...) {
    }
}

} // namespace

std::string internetDateTimeNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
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
    try {
        platform::files::writeToStandardError(line);
    } catch (...) {
    }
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

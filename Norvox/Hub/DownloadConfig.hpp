#pragma once

#include <cstdint>

namespace norvox {

// The settings of one model download. A plain value; nothing is validated.
struct DownloadConfig {
    double timeout;             // idle time-out of each file request (seconds)
    std::int64_t minStallBytes; // least bytes that must arrive per watchdog window (bytes)
    double stallWindow;         // period of the stall watchdog (seconds)
    int maxConcurrentFiles;     // parallel files of a subdirectory download (count)

    // timeout 1800 s, minStallBytes 1 MiB, stallWindow 120 s, maxConcurrentFiles 4.
    static const DownloadConfig& defaultValue() {
        static const DownloadConfig value{1800.0, 1048576, 120.0, 4};
        return value;
    }
};

} // namespace norvox

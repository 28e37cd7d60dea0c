#pragma once

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace bench {

// The process's resident memory now, in MiB (0 when it cannot be read).
inline double residentMegabytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The process's resident memory of one kind now ("RssAnon", "RssFile", "RssShmem" of
// /proc/self/status), in MiB (0 when it cannot be read).
inline double residentMegabytes(const char* kind) {
    long kibibytes = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const auto length = std::strlen(kind);
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, kind, length) == 0 && line[length] == ':') {
                if (std::sscanf(line + length + 1, "%ld", &kibibytes) != 1) kibibytes = 0;
                break;
            }
        }
        std::fclose(status);
    }
    return static_cast<double>(kibibytes) / 1024.0;
}

} // namespace bench

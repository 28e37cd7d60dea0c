/*
 * Asks the kernel and the standard library afresh on each call for facts about the machine and the
 * process, keeping nothing between calls.
 */
#include "platform/core/Host.hpp"

#include <algorithm>
#include <thread>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform::host {

std::optional<std::string> kernelRelease() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.release);
}

long onlineProcessorCount() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

long configuredProcessorCount() { return ::sysconf(_SC_NPROCESSORS_CONF); }

int usableProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    // Reached when the mask cannot be read; hardware_concurrency() may return 0, so the floor of 1
    // applies here too.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) return 0;
    // Both factors are widened first, so the product is taken in 64 unsigned bits.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

uid_t effectiveUserId() { return ::geteuid(); }

} // namespace platform::host

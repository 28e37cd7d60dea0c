#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

// The machine the process runs on.
namespace platform::host {

// The kernel's release text ("6.1.0-18-amd64"); none when the kernel does not say.
std::optional<std::string> kernelRelease();
// Processors online now and processors configured; -1 when unknown.
long onlineProcessorCount();
long configuredProcessorCount();
// The processors this process may run on (its affinity mask, as `taskset` or a container's CPU
// set leave it), at least 1: how many threads work that is to use every core it is given.
int usableProcessorCount();
// The physical memory in bytes; 0 when unknown.
std::uint64_t physicalMemoryBytes();
// The user the process acts as (geteuid), the owner its files must have to be trusted.
uid_t effectiveUserId();

} // namespace platform::host

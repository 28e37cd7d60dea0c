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
// The physical memory in bytes; 0 when unknown.
std::uint64_t physicalMemoryBytes();
// The user the process acts as (geteuid), the owner its files must have to be trusted.
uid_t effectiveUserId();

} // namespace platform::host

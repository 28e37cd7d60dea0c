#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// Facts about the host for diagnostics. Plain functions, safe from any thread.
namespace SystemInfo {

#if defined(__aarch64__)
inline constexpr const char* architecture = "arm64";
#elif defined(__x86_64__)
inline constexpr const char* architecture = "x86_64";
#else
inline constexpr const char* architecture = "unknown";
#endif
// Constants of the build; this is never a Mac.
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;

// "Linux <release> (<distribution>), arch=<arch>, chip=<cpu>, cores=<online>/<configured>,
// mem=<size>, rosetta=false" with no trailing line feed.
std::string summary();

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physicalMemoryBytes();
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// Logs "Host environment: " + summary() at info level, once per process, through the logger
// of whichever call comes first.
void logOnce(const AppLogger& logger);

// Byte count in binary units ("512 bytes", "16 KB", "1.5 MB", "15.63 GB").
std::string formatByteCount(std::uint64_t bytes);

// The processor name from /proc/cpuinfo-style text: the first "model name" (or, on ARM,
// "Hardware"/"Processor") value; none when absent.
std::optional<std::string> processorName(const std::string& cpuinfo);

} // namespace SystemInfo
} // namespace norvox

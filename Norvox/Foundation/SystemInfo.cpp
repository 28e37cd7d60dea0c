/*
 * Gathers facts about a Linux host from /proc, /etc/os-release, /sys and the platform layer, and
 * joins them into one line of text. The readers turn a file that cannot be read into empty text or
 * no value, so a failed lookup leaves its part out or puts a fallback word, and summary() still
 * gives a line. Nothing is cached here: a call reads the files again. logOnce() goes through the
 * process-wide reporter, which calls back into summary().
 */
#include "Norvox/Foundation/SystemInfo.hpp"

#include "Norvox/Foundation/SystemInfoReporter.hpp"

#include "platform/core/DecimalText.hpp"
#include "platform/core/Host.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace norvox::SystemInfo {
namespace {

std::optional<std::string> readFirstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

std::string readWhole(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    // Copied as a stream, since files under /proc report a size of 0 and cannot be read by their
    // length; a file that did not open yields empty text.
    text << file.rdbuf();
    return text.str();
}

std::string trim(std::string text) {
    // Double quotes go along with the blanks, as os-release may quote its values.
    auto first = text.find_first_not_of(" \t\"");
    auto last = text.find_last_not_of(" \t\"\n");
    if (first == std::string::npos) return {};
    return text.substr(first, last - first + 1);
}

// PRETTY_NAME from /etc/os-release, if any.
std::optional<std::string> distributionName() {
    std::istringstream text(readWhole("/etc/os-release"));
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) return trim(line.substr(12));
    }
    return std::nullopt;
}

std::string operatingSystem() {
    std::string text = "Linux";
    if (auto release = platform::host::kernelRelease()) text += " " + *release;
    if (auto distribution = distributionName(); distribution && !distribution->empty()) {
        text += " (" + *distribution + ")";
    }
    return text;
}

// A value in kB from /proc/self/status.
std::optional<std::uint64_t> statusKilobytes(const std::string& key) {
    std::istringstream text(readWhole("/proc/self/status"));
    for (std::string line; std::getline(text, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        unsigned long long kilobytes = 0;
        // %llu skips the blanks after the colon and stops before the unit: "VmRSS:   1234 kB"
        // gives 1234, returned as 1263616 bytes.
        if (std::sscanf(line.c_str() + key.size() + 1, "%llu", &kilobytes) != 1) return std::nullopt;
        return static_cast<std::uint64_t>(kilobytes) * 1024;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> processorName(const std::string& cpuinfo) {
    std::istringstream text(cpuinfo);
    // The whole text is searched for one key before the next is tried, so a "model name" further
    // down beats a "Hardware" above it; an empty value does not end the search.
    for (const char* key : {"model name", "Hardware", "Processor"}) {
        // A pass that ran to the end leaves the fail bit set; seekg does nothing until it is
        // cleared, and the later keys would find no lines.
        text.clear();
        text.seekg(0);
        for (std::string line; std::getline(text, line);) {
            auto colon = line.find(':');
            if (colon == std::string::npos || trim(line.substr(0, colon)) != key) continue;
            auto value = trim(line.substr(colon + 1));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::string formatByteCount(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int fractionDigits[] = {0, 1, 2, 2, 2, 2};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // 1572864 bytes start as 1536 KB, are divided once more to 1.5 and come out as "1.5 MB".
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    std::string number = platform::decimalText(value, fractionDigits[unit]);
    // Zeros are dropped only behind a decimal point; without this test "10" would shrink to "1".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0')
            number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string summary() {
    auto chip = processorName(readWhole("/proc/cpuinfo"));
    if (!chip) chip = readFirstLine("/sys/devices/virtual/dmi/id/product_name");
    const long online = platform::host::onlineProcessorCount();
    const long configured = platform::host::configuredProcessorCount();
    const auto memory = physicalMemoryBytes();

    std::string line = operatingSystem();
    line += ", arch=";
    line += architecture;
    line += ", chip=" + chip.value_or("UnknownChip");
    line += ", cores=" + std::to_string(online) + "/" + std::to_string(configured);
    line += ", mem=" + formatByteCount(memory);
    line += ", rosetta=false";
    return line;
}

std::uint64_t physicalMemoryBytes() { return platform::host::physicalMemoryBytes(); }

std::optional<std::uint64_t> currentResidentMemoryBytes() { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

} // namespace norvox::SystemInfo

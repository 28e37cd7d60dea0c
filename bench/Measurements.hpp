#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// Wall time and memory measurements shared by the benchmarks (header-only).
namespace bench {

// Wall time of one run of `work`, in seconds.
inline double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The system's load average over the last minute (-1 when it cannot be read), printed beside
// timings taken on a shared machine.
inline double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = -1;
    file >> load;
    return file ? load : -1;
}

// The process's anonymous resident memory ("RssAnon"), in bytes.
inline std::int64_t anonymousResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
    }
    return 0;
}

// The process's whole resident memory ("VmRSS": anonymous, mapped file and shared pages), in bytes.
inline std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// The largest growth of a resident memory measure while it lives, sampled every 2 ms.
class MemoryPeak {
public:
    explicit MemoryPeak(std::function<std::int64_t()> measure) : measure_(std::move(measure)), baseline_(measure_()) {
        sampler_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), measure_() - baseline_);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~MemoryPeak() { finish(); }
    MemoryPeak(const MemoryPeak&) = delete;
    MemoryPeak& operator=(const MemoryPeak&) = delete;

    // Stops sampling; gives the peak growth in bytes.
    std::int64_t finish() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    std::function<std::int64_t()> measure_;
    std::int64_t baseline_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> peak_{0};
    std::thread sampler_;
};

// The largest growth of anonymous resident memory while it lives.
class AnonymousMemoryPeak : public MemoryPeak {
public:
    AnonymousMemoryPeak() : MemoryPeak(anonymousResidentBytes) {}
};

} // namespace bench

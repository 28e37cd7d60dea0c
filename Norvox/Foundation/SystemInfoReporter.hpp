#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <atomic>

namespace norvox {

// Makes the host line appear at most once per process. Safe from any thread.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    // Logs "Host environment: " + summary on the first call only; the flag is set before
    // the summary is built, so concurrent callers never log twice.
    void logIfNeeded(const AppLogger& logger);

private:
    std::atomic<bool> didLog_{false};
};

} // namespace norvox

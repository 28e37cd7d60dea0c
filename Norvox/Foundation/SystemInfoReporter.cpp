/*
 * Holds the one process-wide reporter, built on first use, whose atomic exchange lets a single
 * caller see false and log.
 */
#include "Norvox/Foundation/SystemInfoReporter.hpp"

#include "Norvox/Foundation/SystemInfo.hpp"

namespace norvox {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    if (didLog_.exchange(true)) return;
    logger.info("Host environment: " + SystemInfo::summary());
}

} // namespace norvox

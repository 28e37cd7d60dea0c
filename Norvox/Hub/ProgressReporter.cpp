/*
 * Turns byte counts of one file into progress of the whole operation, scaled by the download
 * share.
 */
#include "Norvox/Hub/ProgressReporter.hpp"

#include <algorithm>

namespace norvox {

ProgressReporter::BytesCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                                    int fileIndex, int totalFiles) const {
    // Copies handler and weight, so the callback does not depend on the reporter's lifetime.
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
            totalFiles](std::int64_t bytes, std::int64_t) {
        if (totalBytes < 1) return;
        // With base 300, bytes 200, total 1000 and weight 0.8, it reports 0.4.
        double ratio = totalFiles < 1
                           ? 1.0
                           : std::min(static_cast<double>(baseBytes + bytes) / static_cast<double>(totalBytes), 1.0);
        if (handler) handler(DownloadProgress(weight * ratio, DownloadPhase::downloading(fileIndex, totalFiles)));
    };
}

} // namespace norvox

/*
 * Adds up finished and in-flight bytes under one lock and reports the highest fraction reached so
 * far. A transfer's callback replaces its own in-flight count, and fileFinished() moves that file
 * over to the completed total; both then emit. The callbacks hold a plain pointer to this object,
 * which must outlive them.
 */
#include "Norvox/Hub/ConcurrentProgress.hpp"

#include <algorithm>

namespace norvox {

ProgressReporter::BytesCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    return [this, fileIndex](std::int64_t bytes, std::int64_t) {
        if (totalBytes_ < 1) return;
        std::lock_guard lock(mutex_);
        state_.inFlightBytes[fileIndex] = bytes;
        emitLocked(state_, state_.completedFiles);
    };
}

int ConcurrentProgress::fileFinished(int fileIndex, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    // Removed before its bytes join the completed total, or the file would count twice.
    state_.inFlightBytes.erase(fileIndex);
    state_.completedBytes += std::max<std::int64_t>(bytes, 0);
    state_.completedFiles += 1;
    emitLocked(state_, state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
    std::int64_t current = counters.completedBytes;
    for (const auto& [index, bytes] : counters.inFlightBytes)
        current += bytes;
    double ratio = 1.0;
    if (totalFiles_ >= 1) {
        // With 40 bytes done and 20 in flight of 100 the ratio is 0.6; with a byte total below 1,
        // 1 file of 4 gives 0.25.
        ratio = totalBytes_ < 1 ? static_cast<double>(phaseFiles) / totalFiles_
                                : static_cast<double>(current) / static_cast<double>(totalBytes_);
        ratio = std::min(ratio, 1.0);
    }
    double candidate = reporter_.downloadPhaseWeight * ratio;
    if (counters.maxFraction <= candidate) counters.maxFraction = candidate;
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress(counters.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)));
    }
}

} // namespace norvox

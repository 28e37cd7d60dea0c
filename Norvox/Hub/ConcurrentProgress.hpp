#pragma once

#include "Norvox/Hub/ProgressReporter.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace norvox {

// Turns the byte counts of files downloading in parallel into one fraction that never goes
// back. Shared by the transfers of one download; every callback may come from any thread.
// One lock guards the counters, and the handler is called under it, so handlers of parallel
// transfers never run at once (and must not call back into this object).
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
        : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

    // The byte callback of file `fileIndex`; ignored while totalBytes is below 1.
    ProgressReporter::BytesCallback liveBytesCallback(int fileIndex);
    // File `fileIndex` is done with `bytes` bytes; gives the number of finished files.
    int fileFinished(int fileIndex, std::int64_t bytes);

    std::int64_t totalBytes() const { return totalBytes_; }
    int totalFiles() const { return totalFiles_; }

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };

    void emitLocked(Counters& counters, int phaseFiles);

    const ProgressReporter reporter_;
    const std::int64_t totalBytes_;
    const int totalFiles_;
    std::mutex mutex_;
    Counters state_;
};

} // namespace norvox

#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"

#include <cstdint>
#include <functional>

namespace norvox {

// A caller's progress handler together with the share of the whole operation the download
// phase covers. A plain value; its callbacks keep no state and may run on any thread.
struct ProgressReporter {
    // (bytes of the current file so far, the file's expected total); only the first is used.
    using BytesCallback = std::function<void(std::int64_t, std::int64_t)>;

    ProgressHandler handler;        // none drops every report
    double downloadPhaseWeight = 1; // fraction of the whole operation the download phase spans

    // Reports weight x min(1, (baseBytes + bytes) / totalBytes) as downloading(fileIndex, totalFiles);
    // nothing when totalBytes is below 1.
    BytesCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                    int totalFiles) const;
};

} // namespace norvox

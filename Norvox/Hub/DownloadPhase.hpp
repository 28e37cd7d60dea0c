#pragma once

#include <string>

namespace norvox {

// What a download or load is doing when it reports progress: listing the repository,
// downloading files (completed of total), or compiling and loading a model (by name).
// A plain value, safe to pass between threads.
class DownloadPhase {
public:
    enum class Kind { listing, downloading, compiling };

    static DownloadPhase listing() { return DownloadPhase(Kind::listing, 0, 0, {}); }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return DownloadPhase(Kind::downloading, completedFiles, totalFiles, {});
    }
    static DownloadPhase compiling(std::string modelName) {
        return DownloadPhase(Kind::compiling, 0, 0, std::move(modelName));
    }

    Kind kind() const { return kind_; }
    int completedFiles() const { return completedFiles_; }      // downloading only
    int totalFiles() const { return totalFiles_; }              // downloading only
    const std::string& modelName() const { return modelName_; } // compiling only

private:
    DownloadPhase(Kind kind, int completed, int total, std::string name)
        : kind_(kind), completedFiles_(completed), totalFiles_(total), modelName_(std::move(name)) {}

    Kind kind_;
    int completedFiles_;
    int totalFiles_;
    std::string modelName_;
};

} // namespace norvox

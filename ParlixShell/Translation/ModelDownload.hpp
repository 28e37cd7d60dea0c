#pragma once

#include "ParlixShell/Translation/DownloadModel.hpp"
#include "ParlixShell/Translation/ModelDownloadFailure.hpp"
#include "ParlixShell/Translation/ModelDownloadState.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/dispatch/Queue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace parlix {

// Fetches one model package into a destination folder so that the destination only ever
// holds a complete package whose every file was verified by size and SHA-256 and which passed
// a model-open test. Files are fetched one after another over HTTPS into a staging folder
// beside the destination (".download-" + version), resumed with byte ranges after a pause, a
// failure or a restart, verified as each completes, and moved into place as a whole.
// A staged file that fails verification is deleted (it is only a bad download); an installed
// package that is replaced is moved aside, and only the newest such copy is kept.
//
// Thread safety: start() and cancel() may be called from any thread and return at once; all
// state lives on the downloader's own serial queue, where the transfer's events are handled
// too. The observer is called on the main queue, and not once the downloader is gone.
class ModelDownload : public std::enable_shared_from_this<ModelDownload> {
public:
    using State = ModelDownloadState;
    using Failure = ModelDownloadFailure;
    // Free bytes for the given folder; may throw.
    using AvailableBytes = std::function<std::int64_t(const std::filesystem::path&)>;
    // Opens a complete package in the given folder; throws when it does not open.
    using ValidateModel = std::function<void(const std::filesystem::path&)>;

    struct Options {
        bool allowLoopback = false;                               // accept a plain-http loopback base address (tests)
        AvailableBytes availableBytes;                            // empty: the volume's available capacity
        ValidateModel validateModel;                              // the model-open test; empty accepts every package
        platform::dispatch::Queue* mainQueue = nullptr;           // where the observer runs; empty: the main queue
        std::optional<std::filesystem::path> trustedCertificates; // a PEM file trusted instead of the system's (tests)
        double requestTimeout = 60;                               // seconds a request may go without data
        // Where the package is staged and installed; must outlive the downloader.
        std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();
    };

    static std::shared_ptr<ModelDownload> make(DownloadModel model, std::filesystem::path destination, Options options);
    ~ModelDownload();
    ModelDownload(const ModelDownload&) = delete;
    ModelDownload& operator=(const ModelDownload&) = delete;

    // Begins or resumes; does nothing while a download is active.
    void start();
    // Pauses an active download; staged data stays for the next start().
    void cancel();
    // The observer; set it on the main queue, before start().
    void setOnChange(std::function<void(const State&)> onChange);

    const DownloadModel& model() const { return model_; }
    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& staging() const { return staging_; }

    // The free bytes of the volume holding `folder` for an unprivileged user.
    static std::int64_t volumeAvailableBytes(const std::filesystem::path& folder);

private:
    class Transfer;
    struct Impl;
    ModelDownload(DownloadModel model, std::filesystem::path destination, Options options);

    DownloadModel model_;
    std::filesystem::path destination_;
    std::filesystem::path staging_;
    std::unique_ptr<Impl> impl_;
};

} // namespace parlix

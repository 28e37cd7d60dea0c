/*
 * Carries one progress report from a download to its observer as a plain value. The factories fill
 * in only the detail that belongs to the kind, leaving percent at 0 and message empty otherwise.
 */
#pragma once

#include <ostream>
#include <string>

namespace parlix {

// What a model-package download is doing, as reported to its observer.
struct ModelDownloadState {
    enum class Kind { idle, checking, downloading, paused, failed, installed };

    Kind kind = Kind::idle;
    int percent = 0;     // downloading: the whole package's progress, 0 to 100
    std::string message; // failed: the failure's description

    static ModelDownloadState idle() { return {}; }
    static ModelDownloadState checking() { return {Kind::checking, 0, {}}; }
    static ModelDownloadState downloading(int percent) { return {Kind::downloading, percent, {}}; }
    static ModelDownloadState paused() { return {Kind::paused, 0, {}}; }
    static ModelDownloadState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static ModelDownloadState installed() { return {Kind::installed, 0, {}}; }

    // Compares all three members, so downloading(41) and downloading(42) differ, and so do two
    // failures with different messages.
    friend bool operator==(const ModelDownloadState&, const ModelDownloadState&) = default;
    // Prints the detail only where the kind has one: downloading(42) shows its percent, while
    // paused prints the bare word.
    friend std::ostream& operator<<(std::ostream& out, const ModelDownloadState& state) {
        switch (state.kind) {
        case Kind::idle: return out << "idle";
        case Kind::checking: return out << "checking";
        case Kind::downloading: return out << "downloading(" << state.percent << ")";
        case Kind::paused: return out << "paused";
        case Kind::failed: return out << "failed(" << state.message << ")";
        case Kind::installed: return out << "installed";
        }
        return out;
    }
};

} // namespace parlix

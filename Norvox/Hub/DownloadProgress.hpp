#pragma once

#include "Norvox/Hub/DownloadPhase.hpp"

#include <functional>

namespace norvox {

// The progress of a whole download or load: the fraction done (0.0 to 1.0) and the phase.
// A plain value, safe to pass between threads.
class DownloadProgress {
public:
    DownloadProgress(double fractionCompleted, DownloadPhase phase)
        : fractionCompleted_(fractionCompleted), phase_(std::move(phase)) {}

    double fractionCompleted() const { return fractionCompleted_; }
    const DownloadPhase& phase() const { return phase_; }

private:
    double fractionCompleted_;
    DownloadPhase phase_;
};

// A progress callback; empty means none. It is called on whatever thread produces the
// progress, possibly several at once, so it must be safe to call from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

} // namespace norvox

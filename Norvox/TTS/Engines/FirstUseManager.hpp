#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace norvox {

// A manager that loads its models on first use and keeps them for its lifetime, held so that
// an engine can release them: cleanup() replaces it with a fresh, unloaded one.
template <typename Manager> class FirstUseManager {
public:
    explicit FirstUseManager(std::function<std::unique_ptr<Manager>()> make)
        : make_(std::move(make)), manager_(make_()) {}

    void initialize(const ProgressHandler& progress) {
        manager_->initialize(progress);
        loaded_ = true;
    }
    bool isLoaded() const { return loaded_; }
    // Runs `speak` on the manager, which loads the models first when they are not loaded yet.
    template <typename Speak> auto synthesize(Speak&& speak) {
        auto audio = std::forward<Speak>(speak)(*manager_);
        loaded_ = true;
        return audio;
    }
    void cleanup() {
        manager_ = make_();
        loaded_ = false;
    }

private:
    std::function<std::unique_ptr<Manager>()> make_;
    std::unique_ptr<Manager> manager_;
    bool loaded_ = false;
};

} // namespace norvox

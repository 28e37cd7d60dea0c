#pragma once

#include "platform/launch/UrlOpener.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace platform::launch {

// Records every address it is asked to open; answers `accepts`. Safe from any thread.
class FakeUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        std::lock_guard guard(lock_);
        opened_.push_back(url);
        return accepts;
    }
    std::vector<std::string> opened() const {
        std::lock_guard guard(lock_);
        return opened_;
    }
    bool accepts = true;

private:
    mutable std::mutex lock_;
    std::vector<std::string> opened_;
};

} // namespace platform::launch

#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Collects log lines from any thread. The sink holds the lines by shared ownership, so work
// left running after a test (a hung engine call) can still write to it.
class SharedLog {
public:
    std::function<void(std::string_view)> sink() const {
        return [lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->entries.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->entries;
    }
    bool contains(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> entries;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

} // namespace testsupport

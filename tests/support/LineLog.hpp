#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Collects the lines a component logs through an injected log function.
struct LineLog {
    std::vector<std::string> lines;

    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    bool contains(std::string_view line) const {
        for (const auto& entry : lines) {
            if (entry == line) return true;
        }
        return false;
    }
};

} // namespace testsupport

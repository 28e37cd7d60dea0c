#pragma once

#include <optional>
#include <string>

namespace platform::ui {

// What an evaluated script gave back: its value as text, or the error it raised, or neither
// (undefined or null).
struct ScriptResult {
    std::optional<std::string> value;
    std::optional<std::string> error;
};

} // namespace platform::ui

#pragma once

#include <string>

namespace parlix {

// One entry of a closed settings choice: the value stored and the label shown. A plain value.
struct SettingsChoice {
    std::string value;
    std::string label;
    friend bool operator==(const SettingsChoice&, const SettingsChoice&) = default;
};

} // namespace parlix

#pragma once

#include <string>

namespace parlix {

// One language the interface can be shown in: its code ("en") and its own name ("English").
struct InterfaceLanguage {
    std::string code;
    std::string name;

    bool operator==(const InterfaceLanguage&) const = default;
};

} // namespace parlix

#pragma once

#include <string>

namespace parlix {

// A language that dictations can be translated into: its code, its name in its own language,
// and whether translating into it works right now (the engine or the installed kit can do it).
struct TranslateTarget {
    std::string code;
    std::string name;
    bool ready = false;
    friend bool operator==(const TranslateTarget&, const TranslateTarget&) = default;
};

} // namespace parlix

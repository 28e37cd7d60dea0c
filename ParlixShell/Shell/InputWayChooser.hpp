#pragma once

#include "platform/input/InputEvents.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The way the trigger watches input, chosen once at start: the first of the ways, in the order
// given, whose probe says the session offers it; none at all leaves input unwatched. Only the
// chosen way is made. The program's own command (`parlix --toggle`) works whichever way is
// chosen, and the one log line says both.
class InputWayChooser {
public:
    struct Way {
        std::string description;       // for the log, in its language
        std::function<bool()> offered; // a cheap probe of the session
        std::function<std::unique_ptr<platform::input::InputEvents>()> make;
    };
    struct Choice {
        std::unique_ptr<platform::input::InputEvents> events; // never null
        std::string description;                              // empty when no way was offered
    };

    // `command`: the command line that toggles a dictation, as the user would run it.
    static Choice choose(const std::vector<Way>& ways, const std::string& command,
                         const std::function<void(std::string_view)>& log);
};

} // namespace parlix

#pragma once

#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlix {

// One row of an island sheet, as the page draws it: a choice among options (chips or a list),
// a switch, a button, or a line with small buttons (a stepper, a history record). The page
// answers a row with the "set" action and the row's key. Plain value; json() gives the object
// the page reads, with only the members that are set.
struct SheetRow {
    struct Option {
        std::string value;
        std::string label;
    };

    std::string key;                                      // sent back as the "key" of "set"
    std::optional<std::string> title;                     // the row's caption
    std::optional<std::variant<std::string, bool>> value; // chosen option, switch state, "" for buttons
    std::vector<Option> options;                          // the choices
    std::optional<std::string> valueLabel;                // the text shown for the current value
    bool action = false;                                  // a button
    bool toggle = false;                                  // an on/off switch
    bool chips = false;                                   // options as a line of chips, without a title
    std::vector<std::string> acts;                        // small buttons, each sent as the value of "set"

    platform::Json json() const;
};

} // namespace parlix

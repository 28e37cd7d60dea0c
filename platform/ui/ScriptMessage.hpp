#pragma once

#include "platform/core/JsonFwd.hpp"

#include <memory>
#include <string>

namespace platform::ui {

// A message a page posted to one of the web view's script-message handlers.
struct ScriptMessage {
    std::string name;                 // the handler it was posted to
    bool isMainFrame = false;         // posted by the page itself, not by a frame inside it
    std::shared_ptr<const Json> body; // the posted value as JSON; never null
};

} // namespace platform::ui

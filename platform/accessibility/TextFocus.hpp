#pragma once

namespace platform::accessibility {

// What the accessibility interface can tell about where typed or pasted text would go.
enum class TextFocus {
    editable,  // the focused element takes text
    elsewhere, // the application in front shows its focus, and it is not on text that takes input
    unknown,   // nothing accessible is in front (or the search gave up): the paste may still land
};

} // namespace platform::accessibility

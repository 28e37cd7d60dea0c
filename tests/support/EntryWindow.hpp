#pragma once

#include "tests/support/TestProgram.hpp"

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Another application in front for the desktop backends' tests: the test_entry_window program,
// a GTK window with one focused text entry on the test's display ($DISPLAY). Ended when
// destroyed.
class EntryWindow {
public:
    struct Options {
        std::string text = {};                               // the entry's text at the start
        int caret = 0;                                       // characters before the caret
        std::optional<std::string> clipboard = {};           // put on the clipboard by the window itself
        bool hidden = false;                                 // a password entry
        bool editable = true;                                // false: a read-only entry
        std::map<std::string, std::string> environment = {}; // laid over the test's own
    };

    explicit EntryWindow(const Options& options);

    // Whether the window became active with the entry focused within `seconds`.
    bool waitUntilReady(double seconds);
    // The entry's text after its next change, when one was reported within `seconds` (0: only
    // what was reported already).
    std::optional<std::string> nextText(double seconds);

private:
    TestProgram program_;
};

} // namespace testsupport

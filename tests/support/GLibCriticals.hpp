#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The criticals (and errors) that GLib, GDK, GTK and WebKit log in this process, recorded from
// the first call on, for suites that check a start logs none. GLib takes one log writer per
// process, so the recorder is one per process; every message still reaches the default writer
// (the test's output). Safe from any thread.
class GLibCriticals {
public:
    // Installs the recorder on first use.
    static GLibCriticals& installed();

    // The messages recorded since the last call ("Domain: text"), taking them.
    std::vector<std::string> take();
    // Messages that start with one of `texts` are not recorded, for a known fault of a test
    // rig's own (not of the code under test).
    void ignore(std::vector<std::string> texts);

    struct State;

private:
    GLibCriticals();
    State* state_;
};

} // namespace testsupport

#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

// A private X display for one test: starts Xvfb on the first free display number (it reports
// the number it took through a pipe), points DISPLAY at it in the process environment (GTK and
// WebKit's helper processes read it there), and stops the server when destroyed; the server
// is also killed when this process ends, however it ends. Waiting for the server is bounded;
// running() says whether it came up and error() why not.
class XvfbDisplay {
public:
    explicit XvfbDisplay(int width = 1440, int height = 900, double startSeconds = 15);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; } // ":N"
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

} // namespace testsupport

#pragma once

#include <string>

namespace testsupport {

// Redirects file descriptor 2 into a temporary file for the lifetime of the object, so a test
// can read exactly what a component wrote to standard error.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written since construction.
    std::string text() const;

private:
    int savedFd_;
    int captureFd_;
};

} // namespace testsupport

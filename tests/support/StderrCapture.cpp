/*
 * Swaps standard error for an unlinked temporary file and puts the saved descriptor back on
 * destruction.
 */
#include "tests/support/StderrCapture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

StderrCapture::StderrCapture() {
    // Sends text buffered earlier to the real standard error, so it does not land in the capture.
    std::fflush(stderr);
    char pattern[] = "/tmp/parlix-stderr-XXXXXX";
    captureFd_ = ::mkstemp(pattern);
    if (captureFd_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(pattern);
    savedFd_ = ::dup(STDERR_FILENO);
    ::dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(savedFd_, STDERR_FILENO);
    ::close(savedFd_);
    ::close(captureFd_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // pread leaves the file offset alone, which descriptor 2 shares and writes at.
        ssize_t got = ::pread(captureFd_, buffer, sizeof buffer, offset);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

} // namespace testsupport

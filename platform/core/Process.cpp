/*
 * Wraps getpid, getppid and signal; ignoring SIGPIPE changes its handling for the whole process,
 * not just the calling thread.
 */
#include "platform/core/Process.hpp"

#include <csignal>
#include <unistd.h>

namespace platform::process {

long currentId() { return static_cast<long>(::getpid()); }

long parentId() { return static_cast<long>(::getppid()); }

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace platform::process

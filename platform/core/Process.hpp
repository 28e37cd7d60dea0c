#pragma once

// The running process as the operating system knows it.
namespace platform::process {

long currentId();
// The process that started this one (1, or a subreaper, once it has gone).
long parentId();
// Makes a write to a pipe whose reader is gone fail with EPIPE instead of ending the process.
void ignoreBrokenPipe();

} // namespace platform::process

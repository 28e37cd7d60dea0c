#pragma once

#include <sys/types.h>

namespace platform::files {

enum class Access { read, write, readWrite };

// How FileSystem::open opens a file; each field is one open(2) flag. Descriptors are always
// closed on exec.
struct OpenOptions {
    Access access = Access::read; // what the file is opened for
    bool create = false;          // create it when missing (O_CREAT), with `mode`
    bool exclusive = false;       // with `create`: fail with EEXIST when it exists (O_EXCL)
    bool truncate = false;        // empty an existing file (O_TRUNC)
    bool append = false;          // every write goes to the end (O_APPEND)
    bool noFollow = false;        // fail with ELOOP when the last component is a link (O_NOFOLLOW)
    bool nonBlocking = false;     // do not wait for a FIFO's other end (O_NONBLOCK)
    mode_t mode = 0644;           // permission bits of a created file, narrowed by the umask
};

} // namespace platform::files

/*
 * Pairs each way of breaking a write with the errno a test should then see, so that a test can
 * loop over the table.
 */
#include "tests/support/DiskFaults.hpp"

#include <cerrno>

namespace testsupport {

std::vector<DiskFault> diskFaults() {
    using platform::files::FaultInjectingFileSystem;
    using Operation = FaultInjectingFileSystem::Operation;
    // The fsync entry sets no errno itself; its EIO has to match the injected fault's default.
    return {
        {"full disk", [](FaultInjectingFileSystem& files) { files.limitSpace(4); }, ENOSPC},
        {"failing fsync", [](FaultInjectingFileSystem& files) { files.inject({.operation = Operation::sync}); }, EIO},
        {"refused rename",
         [](FaultInjectingFileSystem& files) { files.inject({.operation = Operation::rename, .error = EACCES}); },
         EACCES},
    };
}

} // namespace testsupport

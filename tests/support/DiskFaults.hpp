#pragma once

#include "platform/core/FaultInjectingFileSystem.hpp"

#include <functional>
#include <vector>

namespace testsupport {

// One disk fault a writer must survive: how to set it up on a fault-injecting file system, and
// the errno the write then fails with.
struct DiskFault {
    const char* what;
    std::function<void(platform::files::FaultInjectingFileSystem&)> arrange;
    int error;
};

// A disk that fills up after a few bytes, an fsync that fails, a rename that is refused.
std::vector<DiskFault> diskFaults();

} // namespace testsupport

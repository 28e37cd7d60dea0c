#pragma once

#include <cstddef>

namespace lextide::testing {

// Counts the bytes the calling thread asks of operator new while the meter lives, so a test can
// tell memory that grows with its input from memory that grows faster. The test executable's
// operator new (AllocationMeter.cpp) keeps the count. Use on one thread only.
class AllocationMeter {
public:
    AllocationMeter();
    // Bytes allocated on this thread since the meter was made.
    std::size_t bytes() const;

private:
    std::size_t start_;
};

} // namespace lextide::testing

#pragma once

#include <string>

namespace testsupport {

// Switches the whole process to de_DE.UTF-8, whose C library writes 1.5 as "1,5" and reads
// "0.5" as 0, for the life of the object; the previous locale comes back when it is destroyed.
// Fails the test when the locale is missing (tools/bootstrap generates it).
class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

private:
    std::string previous_;
};

} // namespace testsupport

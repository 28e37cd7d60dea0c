#pragma once

#include "tests/support/TestProgram.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Timings taken each in a process of its own (header-only). A bench that compares forms of one
// network (fp32 against fp16) times every form in a fresh copy of itself, started with
// `freshFlag` and the form's arguments, so that no form runs in the state another left behind:
// the allocator's heap grown by earlier work, the BLAS's buffers, memory already faulted in. A
// user's first predictions run in such a state.
namespace bench {

// The first argument of a copy started to take one timing.
constexpr std::string_view freshFlag = "--fresh-timing";

// Runs this program again with freshFlag and `arguments` (its processor affinity and
// environment, PARLIX_KERNEL_FORM included, are inherited) and gives the numbers of the one line
// it writes. Throws std::runtime_error when the copy writes none.
inline std::vector<double> freshNumbers(const std::vector<std::string>& arguments) {
    constexpr double longestSeconds = 900;
    std::vector<std::string> all{std::string(freshFlag)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    testsupport::TestProgram copy("/proc/self/exe", all);
    const auto line = copy.nextLine(longestSeconds);
    copy.waitForExit(longestSeconds);
    if (!line) throw std::runtime_error("a fresh timing process wrote no result");
    std::istringstream numbers(*line);
    std::vector<double> values;
    for (double value = 0; numbers >> value;)
        values.push_back(value);
    return values;
}

} // namespace bench

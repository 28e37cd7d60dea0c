/*
 * Builds the list of row kernel sets that tests loop over; a vector set whose accessor returns
 * null is reported as not run, so a missing processor feature neither fails a test nor goes
 * unnoticed.
 */
#pragma once

#include "platform/whisper/RowKernels.hpp"
#include "tests/support/KernelForms.hpp"

#include <utility>
#include <vector>

namespace platform::whisper {

// Every row kernel set this processor runs, the portable one first.
inline std::vector<const RowKernels*> kernelSets() {
    std::vector<const RowKernels*> sets{&RowKernels::portable()};
    const std::pair<const RowKernels*, const char*> fast[] = {
        {RowKernels::avx2(), "avx2"}, {RowKernels::avx512(), "avx512"}, {RowKernels::avx512Vnni(), "avx512vnni"}};
    for (const auto& [set, name] : fast) {
        if (set)
            sets.push_back(set);
        else
            testsupport::tellFormNotRun("whisper row", name);
    }
    return sets;
}

} // namespace platform::whisper

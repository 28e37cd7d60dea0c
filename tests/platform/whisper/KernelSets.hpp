#pragma once

#include "platform/whisper/RowKernels.hpp"

#include <vector>

namespace platform::whisper {

// Every row kernel set this processor runs, the portable one first.
inline std::vector<const RowKernels*> kernelSets() {
    std::vector<const RowKernels*> sets{&RowKernels::portable()};
    for (const RowKernels* set : {RowKernels::avx2(), RowKernels::avx512(), RowKernels::avx512Vnni()}) {
        if (set) sets.push_back(set);
    }
    return sets;
}

} // namespace platform::whisper

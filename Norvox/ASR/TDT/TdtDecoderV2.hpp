#pragma once

#include "Norvox/ASR/TDT/ASRConfig.hpp"

namespace norvox {

// The decoding settings of the v2 and tdtCtc110m bundles: the given settings with blank id 1024.
struct TdtDecoderV2 {
    static constexpr int blankId = 1024;

    ASRConfig config;

    explicit TdtDecoderV2(const ASRConfig& config);
};

} // namespace norvox

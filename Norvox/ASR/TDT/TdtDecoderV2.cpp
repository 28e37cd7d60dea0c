/*
 * Fixes the blank id of a configuration and keeps its other parameters, rebuilding it from a
 * changed parameter copy only when the id differs.
 */
#include "Norvox/ASR/TDT/TdtDecoderV2.hpp"

namespace norvox {
namespace {

ASRConfig withV2Blank(const ASRConfig& config) {
    if (config.tdtConfig().blankId == TdtDecoderV2::blankId) return config;
    auto parameters = config.parameters();
    parameters.tdtConfig.blankId = TdtDecoderV2::blankId;
    return ASRConfig(parameters);
}

} // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withV2Blank(config)) {}

} // namespace norvox

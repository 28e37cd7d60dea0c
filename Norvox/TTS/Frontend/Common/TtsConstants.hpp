#pragma once

#include <string_view>

namespace norvox::TtsConstants {

// The voice recommended when a caller names none.
inline constexpr std::string_view recommendedVoice = "af_heart";

} // namespace norvox::TtsConstants

#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

#include <optional>
#include <span>
#include <string_view>

// Which logger each speech-synthesis engine type owns: one row per type, and each of those
// types makes its logger from its row (types not in the table name theirs in place). A
// constant table.
namespace norvox::TtsEngineLoggers {

inline constexpr std::string_view ttsSubsystem = "com.norvox.tts";

struct Row {
    std::string_view type;                     // the owning type's name
    std::optional<std::string_view> subsystem; // none: the package's default subsystem
    std::string_view category;
};

// The seventeen rows, multilingual model first.
std::span<const Row> rows();

// A new logger for `type`, made from its row. Throws std::invalid_argument for a type not in
// the table (a programming error).
AppLogger loggerFor(std::string_view type);

} // namespace norvox::TtsEngineLoggers

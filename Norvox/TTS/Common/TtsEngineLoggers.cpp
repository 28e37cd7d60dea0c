/*
 * Keeps the logger names of the speech-synthesis types in one constant table and builds loggers
 * from it. A lookup scans for the type's exact name, then the row's subsystem decides which logger
 * constructor is used.
 */
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace norvox::TtsEngineLoggers {
namespace {

// The stated size must match the rows: too many would not compile, while too few would leave empty
// rows at the end.
constexpr std::array<Row, 17> table{{
    {"MultilingualG2PModel", ttsSubsystem, "MultilingualG2PModel"},
    {"PocketTtsModelStore", ttsSubsystem, "PocketTtsModelStore"},
    {"TessaryModelStore", std::nullopt, "TessaryModelStore"},
    {"TessaryManager", std::nullopt, "TessaryManager"},
    {"KokoroAneManager", std::nullopt, "KokoroAneManager"},
    {"KokoroAneModelStore", std::nullopt, "KokoroAneModelStore"},
    {"LuxTtsManager", std::nullopt, "LuxTtsManager"},
    {"LuxTtsModelStore", std::nullopt, "LuxTtsModelStore"},
    {"MorvelleModelStore", std::nullopt, "MorvelleModelStore"},
    {"MorvelleManager", std::nullopt, "MorvelleManager"},
    {"PocketTtsManager", std::nullopt, "PocketTtsManager"},
    {"StyleTTS2ModelStore", std::nullopt, "StyleTTS2ModelStore"},
    {"StyleTTS2Synthesizer", std::nullopt, "StyleTTS2Synthesizer"},
    {"StyleTTS2Phonemizer", std::nullopt, "StyleTTS2Phonemizer"},
    {"StyleTTS2Manager", std::nullopt, "StyleTTS2Manager"},
    {"Supertonic3ModelStore", std::nullopt, "Supertonic3ModelStore"},
    {"Supertonic3Manager", std::nullopt, "Supertonic3Manager"},
}};

} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Row> rows() { return table; }

AppLogger loggerFor(std::string_view type) {
    const auto row = std::ranges::find(table, type, &Row::type);
    if (row == table.end()) throw std::invalid_argument("No speech-synthesis logger for " + std::string(type));
    // The first two rows carry a subsystem; for the rest the logger gets its category alone.
    if (row->subsystem) return AppLogger(std::string(*row->subsystem), std::string(row->category));
    return AppLogger(std::string(row->category));
}

} // namespace norvox::TtsEngineLoggers

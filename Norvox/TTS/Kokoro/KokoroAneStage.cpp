/*
 * Maps each stage to its raw name and its bundle file name through one table, and finds a stage
 * again from its raw name.
 */
#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"

#include "Norvox/Hub/ModelNames+Speech.hpp"

#include <cstddef>

namespace norvox {
namespace {

struct StageFacts {
    std::string_view rawValue;
    std::string_view bundleName;
};

// Indexed by the stage.
constexpr std::array<StageFacts, 7> stageTable{{
    {"albert", ModelNames::KokoroAne::albert},
    {"postAlbert", ModelNames::KokoroAne::postAlbert},
    {"alignment", ModelNames::KokoroAne::alignment},
    {"prosody", ModelNames::KokoroAne::prosody},
    {"noise", ModelNames::KokoroAne::noise},
    {"vocoder", ModelNames::KokoroAne::vocoder},
    {"tail", ModelNames::KokoroAne::tail},
}};

// The enum value is the index and nothing checks its range, so the table rows must keep the enum's
// order: prosody has the value 3 and reads the fourth row.
const StageFacts& facts(KokoroAneStage stage) { return stageTable[static_cast<std::size_t>(stage)]; }

} // namespace

std::string_view rawValue(KokoroAneStage stage) { return facts(stage).rawValue; }

std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view text) {
    for (const auto stage : allKokoroAneStages) {
        // The comparison is exact and case-sensitive: "postalbert" matches no stage.
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) { return facts(stage).bundleName; }

} // namespace norvox

#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace testsupport::pocket {

inline constexpr int packLayers = 6; // transformer layers of the english pack

// What the models of a written pack do.
struct PackScript {
    std::vector<float> eosScript{};                 // end-of-speech logit of each flow-LM step call; -10 past it
    int stepFailAtCall = -1;                        // the flow-LM step call that fails; -1: none
    std::optional<int> bosBeforeVoiceFloats = 1024; // none: the pack ships no bos_before_voice.bin
    bool aneModels = false;                         // also the split models of the `ane` placement
};

// Writes an english pack of fake models (PocketTtsFakes) into `packFolder`: a windowed
// cond_prefill, a joined flow-LM step (and, when asked, their split "_ane" forms with the step's
// script), the fused flow decoder, a Mimi decoder with one state,
// the constants with a tokenizer of "▁" and the letters a-z, and the voice "alba" (a snapshot
// of 4 filled positions).
void writeEnglishPack(const std::filesystem::path& packFolder, const PackScript& script = {});

// A snapshot voice whose `seqLen` positions are all filled.
norvox::PocketTtsVoiceData snapshotVoice(std::int64_t seqLen);

// An audio-prompt voice of `frames` rows of 1024 floats (row r holds r + 1).
norvox::PocketTtsVoiceData promptVoice(int frames);

} // namespace testsupport::pocket

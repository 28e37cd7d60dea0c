/*
 * Lays out a pack folder of fake models and constant files, and builds voices in memory for tests
 * that need no folder. The script decides what the flow-LM step reports or where it fails, and
 * which optional parts exist. Constants are zeros or one repeated value, so only their sizes and
 * shapes carry meaning.
 */
#include "tests/support/PocketTtsPack.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/SafetensorsBytes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

#include <string>

namespace testsupport::pocket {
namespace {

void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, std::as_bytes(std::span(bytes)));
}

// Zero bytes read back as 0.0 floats, so a count times 4 is all that is needed.
void zeros(const std::filesystem::path& file, std::size_t floats) {
    write(file, std::vector<std::uint8_t>(floats * 4));
}

} // namespace

void writeEnglishPack(const std::filesystem::path& packFolder, const PackScript& script) {
    // The joined pair is always written; the loop ends before the split pair unless `aneModels` is
    // set. Both forms keep the same label, script and failing call, and differ in file name and
    // `split`.
    for (const bool split : {false, true}) {
        if (split && !script.aneModels) break;
        const std::string suffix = split ? "_ane" : "";
        writeCacheModel(packFolder, "cond_prefill" + suffix,
                        {.label = "cond_prefill", .layers = packLayers, .split = split, .windowed = true});
        writeCacheModel(packFolder, "flowlm_step" + suffix,
                        {.label = "flowlm_step",
                         .layers = packLayers,
                         .split = split,
                         .step = true,
                         .eosScript = script.eosScript,
                         .failAtCall = script.stepFailAtCall});
    }
    writeFlowDecoder(packFolder, "flow_decoder_fused");
    writeMimiDecoder(packFolder, "mimi_decoder", {{"conv0_prev", {1, 8, 6}}});
    const auto constants = packFolder / "constants_bin";
    zeros(constants / "bos_emb.bin", 32);
    // The count is free so that a test can ship a file of another size; 1024 floats make 4096
    // bytes.
    if (script.bosBeforeVoiceFloats) {
        zeros(constants / "bos_before_voice.bin", static_cast<std::size_t>(*script.bosBeforeVoiceFloats));
    } else {
        // Clears a file left by an earlier pack in the same folder; removing one that is not there
        // is no error.
        std::filesystem::remove(constants / "bos_before_voice.bin");
    }
    zeros(constants / "text_embed_table.bin", std::size_t{64} * 1024);
    SentencePieceModelBytes tokenizer;
    tokenizer.piece("\u2581", -1);
    for (char letter = 'a'; letter <= 'z'; ++letter)
        tokenizer.piece(std::string(1, letter), -2);
    write(constants / "tokenizer.model", tokenizer.bytes());
    SafetensorsBytes alba;
    for (int layer = 0; layer < packLayers; ++layer) {
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        // The shape 2 × 1 × 4 × 16 × 64 and the vector both come to 8192 floats; change them
        // together, along with the offset of 4.
        alba.floats(prefix + "cache", {2, 1, 4, 16, 64}, std::vector<float>(std::size_t{4} * 2048, 0.25F))
            .int64s(prefix + "offset", {1}, {4});
    }
    write(constants / "alba.safetensors", alba.bytes());
}

// Each position takes 1024 key and 1024 value floats, so a `seqLen` of 4 gives 8192 per layer. The
// prompt stays empty with 0 frames, as the snapshot carries the voice.
norvox::PocketTtsVoiceData snapshotVoice(std::int64_t seqLen) {
    norvox::PocketTtsVoiceCacheSnapshot snapshot{{}, seqLen};
    for (int layer = 0; layer < packLayers; ++layer)
        snapshot.layers.push_back({std::vector<float>(static_cast<std::size_t>(seqLen * 2048), 0.5F), seqLen});
    return {{}, 0, std::move(snapshot)};
}

// Different values per row make a dropped or swapped row visible. No snapshot is set.
norvox::PocketTtsVoiceData promptVoice(int frames) {
    std::vector<float> prompt;
    for (int row = 0; row < frames; ++row)
        prompt.insert(prompt.end(), 1024, static_cast<float>(row + 1));
    return {std::move(prompt), frames, std::nullopt};
}

} // namespace testsupport::pocket

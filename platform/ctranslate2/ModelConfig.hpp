#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ctranslate2 {

// The settings a converted model keeps in "config.json". Keys the file leaves out keep these
// defaults; keys this runtime does not use are ignored.
struct ModelConfig {
    bool addSourceBos = false;                            // "add_source_bos": prepend bosToken to every source
    bool addSourceEos = false;                            // "add_source_eos": append eosToken to every source
    std::string bosToken = "<s>";                         // "bos_token"
    std::string eosToken = "</s>";                        // "eos_token": ends a hypothesis by default
    std::string unkToken = "<unk>";                       // "unk_token": stands for tokens not in the vocabulary
    std::optional<std::string> decoderStartToken = "<s>"; // "decoder_start_token"; null: the prefix's first token
    std::optional<float> layerNormEpsilon;                // "layer_norm_epsilon"; null: 1e-5

    // Throws ModelError naming `fileName` for text that is not such an object, a key of the wrong
    // JSON type, or an epsilon that is not a finite number in (0, 1).
    static ModelConfig parse(std::string_view text, const std::string& fileName);
    static ModelConfig read(const std::filesystem::path& path);
};

} // namespace platform::ctranslate2

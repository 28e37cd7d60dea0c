#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace norvox {

// The parts of the Chatterbox networks that run outside the models, read from .safetensors
// files: the multilingual embedding tables, the Nano tables and a voice, with the shape rules
// each set must meet. Plain immutable values after loading; safe to read from any thread.
struct ChatterboxTables {
    // A rows x cols matrix of floats, row-major: row r is values [r * cols, (r + 1) * cols).
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;

        const float* row(std::int64_t index) const { return values.data() + index * cols; }
    };

    // A speaker: conditioning rows placed before the text, the reference recording's speech
    // tokens and mel frames (80 values each), and its 192-value speaker embedding.
    struct Voice {
        Table condEmb;                          // "t3_cond_emb"
        std::vector<std::int32_t> promptTokens; // "prompt_token"
        Table promptFeat;                       // "prompt_feat"
        std::vector<float> embedding;           // "embedding"
    };

    // The Nano engine's tables (no positional ones).
    struct Nano {
        Table textEmb;   // "text_emb"
        Table speechEmb; // "speech_emb"
    };

    Table textEmb;   // "text_emb"
    Table speechEmb; // "speech_emb"
    Table textPos;   // "text_pos_emb"
    Table speechPos; // "speech_pos_emb"

    // The four multilingual tables, in field order; the first fault is thrown.
    static ChatterboxTables load(platform::files::FileSystem& files, const std::filesystem::path& tablesURL);
    static Nano loadNano(platform::files::FileSystem& files, const std::filesystem::path& tablesURL);
    static Voice loadVoice(platform::files::FileSystem& files, const std::filesystem::path& voiceURL);

    // The multilingual shape rules: "tables dimensions mismatch" for the tables, then "voice
    // dimensions mismatch" for the voice (ChatterboxError::malformedAsset).
    static void validate(const ChatterboxTables& tables, const Voice& voice);
    // The same for the Nano tables, with rows of 768.
    static void validate(const Nano& tables, const Voice& voice);
};

} // namespace norvox

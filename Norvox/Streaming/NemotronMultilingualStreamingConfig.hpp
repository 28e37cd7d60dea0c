#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The constants of one multilingual streaming Nemotron variant, as its "metadata.json" states
// them: model geometry, chunk size, vocabulary, encoder cache shapes, the language prompt table
// and the ids of the language-tag tokens. A plain value, immutable once read; one instance may
// be shared by every manager of a shared model set.
struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;   // audio sample rate, Hz ("sample_rate")
    std::int64_t melFeatures = 128;    // mel bins per frame ("mel_features")
    std::int64_t chunkMelFrames = 112; // new 10 ms mel frames per chunk ("chunk_mel_frames")
    std::int64_t chunkMs = 1120;       // chunk length, ms ("chunk_ms"; default chunkMelFrames × 10)
    std::int64_t preEncodeCache = 9;   // mel frames of the previous chunk put in front ("pre_encode_cache")
    std::int64_t totalMelFrames =
        121;                        // mel frames of one encoder input ("total_mel_frames"; default chunkMelFrames + 9)
    std::int64_t vocabSize = 13087; // vocabulary size ("vocab_size")
    std::int64_t blankIdx = 13087;  // blank token id ("blank_idx"; default the file's "vocab_size")
    std::int64_t encoderDim = 1024; // width of one encoder output frame ("encoder_dim")
    std::int64_t decoderHidden = 640; // width of the prediction network's state ("decoder_hidden")
    std::int64_t decoderLayers = 2;   // layers of the prediction network's state ("decoder_layers")
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024}; // encoder channel cache ("cache_channel_shape")
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};     // encoder time cache ("cache_time_shape")
    std::int64_t numPrompts = 128;                                // prompt ids the encoder accepts ("num_prompts")
    std::int64_t defaultPromptId = 101; // prompt id when no language resolves ("default_prompt_id")
    std::map<std::string, std::int64_t> promptDictionary{
        {"auto", 101}};                     // language code -> prompt id ("prompt_dictionary")
    std::set<std::int64_t> langTagTokenIds; // vocabulary ids of the language tags ("lang_tag_token_ids")

    // Reads a "metadata.json". A read error or malformed JSON is thrown as it is; a top level
    // that is not an object throws ASRError::processingFailed("Invalid multilingual metadata.json
    // format").
    static NemotronMultilingualStreamingConfig fromMetadata(const std::filesystem::path& file,
                                                            platform::files::FileSystem& files);
    // The same for the file's text. A key counts only when its value is a whole number of at
    // most 2^53 in magnitude (lists and objects of such numbers for the shapes, the tag ids and
    // the prompt table); any other value, or none, takes the default without a message.
    static NemotronMultilingualStreamingConfig parseMetadata(std::string_view json);

    // The encoder prompt id of a language code: the code itself, then with "_" as "-", then as
    // lower-case language "-" upper-case rest, then the lower-case language alone; else the default.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // chunkMelFrames × 160: the samples of one chunk at the 10 ms hop of 16 kHz audio.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    friend bool operator==(const NemotronMultilingualStreamingConfig&,
                           const NemotronMultilingualStreamingConfig&) = default;
};

} // namespace norvox

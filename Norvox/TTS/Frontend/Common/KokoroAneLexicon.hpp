#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace norvox {

// A per-language pronunciation lexicon read from a lexicon cache file ("fr_lexicon_cache.json",
// "es_lexicon_cache.json"): a JSON object whose "lower" (required) and "caseSensitive" map a word
// to its phoneme tokens, and whose "hAspire" lists the words that begin with an aspirated h.
// Each token list is kept joined into one phoneme string. Users look a word up as written in
// `caseSensitive` first, then lower-cased in `lower`. A plain value; safe to share once built.
struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;         // lower-case word -> phonemes
    std::unordered_map<std::string, std::string> caseSensitive; // word as written -> phonemes
    std::unordered_set<std::string> hAspireWords;               // stored as listed, looked up lower-cased

    // The lexicon with no entries, used when no cache could be loaded.
    static const KokoroAneLexicon& empty();

    // Decodes the file's bytes; throws the JSON decoder's error for invalid JSON, a missing
    // "lower" or a value of the wrong type.
    static KokoroAneLexicon fromJson(std::string_view json);
    // Reads and decodes the file; any failure is KokoroAneError::inputProcessingFailed
    // "Failed to load lexicon cache <file name>: <reason>".
    static KokoroAneLexicon load(platform::files::FileSystem& files, const std::filesystem::path& path);
};

} // namespace norvox

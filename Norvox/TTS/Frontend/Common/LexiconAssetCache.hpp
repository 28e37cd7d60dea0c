#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvox {

// The English pronunciation lexicon an English front end consults before the neural model:
// "us_lexicon_cache.json" of the Kokoro model folder, a JSON object whose "lower" and
// "caseSensitive" (both required) map a word to its phoneme tokens. Every token list is cut
// down to the tokens the caller's model vocabulary knows. Each engine holds its own cache.
// Thread safety: every call takes the one lock, so loads of several callers run one at a time.
class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    using TokenSet = std::unordered_set<std::string>;

    struct Lexicons {
        Table word;          // the "lower" table
        Table caseSensitive; // the "caseSensitive" table
    };

    static constexpr std::string_view fileName = "us_lexicon_cache.json";

    explicit LexiconAssetCache(platform::files::FileSystem& files);

    // Loads the file from `kokoroDirectory` unless a load with a non-empty "caseSensitive" table
    // already succeeded (then the new `allowedTokens` are not applied). Throws
    // TTSError::processingFailed: "Missing lexicon cache (expected us_lexicon_cache.json)" and
    // "us_lexicon_cache.json had no entries within the allowed token set" keep the tables as
    // they were; "Failed to load lexicon cache: <reason>" (unreadable file, bad JSON) empties them.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens);
    // Both tables as they stand; empty before the first successful load.
    Lexicons lexicons() const;

    // Decodes the file's bytes into both tables, each token list filtered by `allowedTokens`;
    // throws the JSON decoder's error.
    static Lexicons decode(std::string_view json, const TokenSet& allowedTokens);

private:
    platform::files::FileSystem& files_;
    mutable std::mutex lock_;
    Lexicons tables_;       // guarded by lock_
    bool isLoaded_ = false; // guarded by lock_
};

} // namespace norvox

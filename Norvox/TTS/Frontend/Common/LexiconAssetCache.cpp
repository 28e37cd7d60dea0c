/*
 * Loads the English lexicon once, filters it to the caller's tokens and hands out copies of the
 * tables. A load decodes into a local value and replaces the shared tables only after its checks
 * pass. One mutex guards the tables and the loaded flag.
 */
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Common/TTSError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

namespace norvox {
namespace {

using platform::Json;

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// The word's tokens that the vocabulary knows, in file order, repeats kept; no word is dropped.
LexiconAssetCache::Table filtered(const Json& table, const LexiconAssetCache::TokenSet& allowedTokens) {
    LexiconAssetCache::Table kept;
    kept.reserve(table.size());
    for (const auto& [word, tokens] : table.get_ref<const Json::object_t&>()) {
        std::vector<std::string> known;
        for (const auto& token : tokens.get_ref<const Json::array_t&>()) {
            // A token that is not a string throws, even if the rest of the list is valid. With "h"
            // and "o" allowed, ["h", "q", "o"] is kept as ["h", "o"].
            const auto& text = token.get_ref<const std::string&>();
            if (allowedTokens.contains(text)) known.push_back(text);
        }
        kept.emplace(word, std::move(known));
    }
    return kept;
}

} // namespace

LexiconAssetCache::LexiconAssetCache(platform::files::FileSystem& files) : files_(files) {}

LexiconAssetCache::Lexicons LexiconAssetCache::decode(std::string_view json, const TokenSet& allowedTokens) {
    const auto payload = Json::parse(json);
    // at() throws when a key is absent, so here, unlike in KokoroAneLexicon, "caseSensitive" must
    // be present too.
    return {filtered(payload.at("lower"), allowedTokens), filtered(payload.at("caseSensitive"), allowedTokens)};
}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens) {
    // Held through reading and decoding, so a second caller waits and then usually finds the
    // tables filled instead of reading the file again.
    std::lock_guard guard(lock_);
    if (isLoaded_ && !tables_.caseSensitive.empty()) return;
    const auto path = kokoroDirectory / fileName;
    // Tested outside the try block, so a missing file keeps its own message and does not reach the
    // handler that clears the tables.
    if (!platform::files::exists(files_, path)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected " + std::string(fileName) + ")");
    }
    Lexicons loaded;
    try {
        loaded = decode(platform::files::readText(files_, path), allowedTokens);
    } catch (const std::exception& error) {
        tables_ = {};
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }
    if (loaded.word.empty()) {
        throw TTSError::processingFailed(std::string(fileName) + " had no entries within the allowed token set");
    }
    // Taken before the move, which leaves `loaded` without dependable contents.
    const auto count = loaded.word.size();
    tables_ = std::move(loaded);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    // The copy is made under the lock, so a later load cannot change the tables a caller already
    // holds.
    std::lock_guard guard(lock_);
    return tables_;
}

} // namespace norvox

/*
 * Checks a cache that reads us_lexicon_cache.json from a folder into a word table and a
 * case-sensitive table, dropping tokens outside an allowed set. Each test writes JSON into its own
 * temporary folder, loads it through one cache object and looks at the tables or the error. Since
 * that object lives for the whole test, the order of writes and loads is what shows when the file
 * is read again and when old tables survive.
 */
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Common/TTSError.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using norvox::LexiconAssetCache;
using norvox::TTSError;
using Tokens = std::vector<std::string>;

namespace {

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    void write(const std::string& json) { platform::files::writeAtomically(folder_ / "us_lexicon_cache.json", json); }
    // The description is matched as the start of the text after "Processing failed: ", so a caller
    // can leave off the variable detail of a parse error.
    void expectFailure(const LexiconAssetCache::TokenSet& allowed, const std::string& description) {
        try {
            cache_.ensureLoaded(folder_.path(), allowed);
            FAIL() << "loaded; expected " << description;
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with("Processing failed: " + description)) << error.what();
        }
    }

    testsupport::TempDir folder_;
    LexiconAssetCache cache_{platform::files::FileSystem::standard()};
    const LexiconAssetCache::TokenSet allowed_{"h", "ə", "l", "oʊ", "A", "I"};
};

} // namespace

TEST_F(LexiconAssetCacheTest, KeepsOnlyAllowedTokensAndEveryEntry) {
    testsupport::LogCapture log;
    write(R"({"lower": {"hello": ["h", "ə", "x", "l", "oʊ", "l"], "zzz": ["x", "y"]},
              "caseSensitive": {"AI": ["A", "I"]}})");
    cache_.ensureLoaded(folder_.path(), allowed_);
    const auto tables = cache_.lexicons();
    EXPECT_EQ(tables.word.at("hello"), (Tokens{"h", "ə", "l", "oʊ", "l"})); // file order, repeats kept
    EXPECT_EQ(tables.word.at("zzz"), Tokens{});                             // all filtered, still an entry
    EXPECT_EQ(tables.caseSensitive.at("AI"), (Tokens{"A", "I"}));
    // The count covers the two "lower" words; "AI" is not part of it.
    EXPECT_TRUE(log.contains("Loaded lexicon cache: 2 entries"));

    // Loaded with case-sensitive entries: a new token set and even a missing file change nothing.
    std::filesystem::remove(folder_ / "us_lexicon_cache.json");
    cache_.ensureLoaded(folder_.path(), {"x"});
    // A fresh read with "x" allowed would have given {"x"}, so the empty list shows the first
    // tables are still in place.
    EXPECT_EQ(cache_.lexicons().word.at("zzz"), Tokens{});
}

TEST_F(LexiconAssetCacheTest, AnEmptyCaseSensitiveTableMakesEveryCallReadAgain) {
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(folder_.path(), allowed_);
    write(R"({"lower": {"hello": ["l"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(folder_.path(), allowed_);
    EXPECT_EQ(cache_.lexicons().word.at("hello"), Tokens{"l"});

    // A missing file or one without allowed entries keeps the tables; a broken one clears them.
    std::filesystem::remove(folder_ / "us_lexicon_cache.json");
    expectFailure(allowed_, "Missing lexicon cache (expected us_lexicon_cache.json)");
    // "A" is an allowed token, yet the file counts as having no entries because its "lower" table
    // is empty.
    write(R"({"lower": {}, "caseSensitive": {"AI": ["A"]}})");
    expectFailure(allowed_, "us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_EQ(cache_.lexicons().word.at("hello"), Tokens{"l"});
    // The missing "caseSensitive" key makes this file malformed.
    write(R"({"lower": {"hello": ["h"]}})");
    expectFailure(allowed_, "Failed to load lexicon cache: ");
    EXPECT_TRUE(cache_.lexicons().word.empty());
}

TEST_F(LexiconAssetCacheTest, MalformedFilesAreLoadFailures) {
    // In turn: cut-off JSON, an array in place of a table, a string in place of a token list, and
    // a number as a token.
    for (const char* json :
         {"{", R"({"lower": [], "caseSensitive": {}})", R"({"lower": {"a": "h"}, "caseSensitive": {}})",
          R"({"lower": {"a": [1]}, "caseSensitive": {}})"}) {
        write(json);
        expectFailure(allowed_, "Failed to load lexicon cache: ");
    }
}

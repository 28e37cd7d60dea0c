/*
 * Covers the lexicon cache reader and the error type it reports through. The reader turns JSON
 * tables of token arrays into joined phoneme strings, either from text with fromJson() or from a
 * file with load(), which wraps failures in a KokoroAneError that names the file. The last test
 * lists the error cases with their exact messages, since these texts are what a user or a log gets
 * to see.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using norvox::KokoroAneError;
using norvox::KokoroAneLexicon;
using norvox::KokoroAneVariant;

TEST(KokoroAneLexicon, JoinsTokenArraysAndDefaultsTheOptionalTables) {
    // Tokens are joined without a separator, so ["a", "b", "c"] is stored as "abc".
    const auto onlyLower = KokoroAneLexicon::fromJson(R"({"lower": {"abc": ["a", "b", "c"], "vide": []}})");
    EXPECT_EQ(onlyLower.lower.at("abc"), "abc");
    EXPECT_EQ(onlyLower.lower.at("vide"), ""); // an empty array is an entry with no phonemes
    // The two optional tables may be absent and are then empty; a missing "lower" is an error, as
    // the load test shows.
    EXPECT_TRUE(onlyLower.caseSensitive.empty());
    EXPECT_TRUE(onlyLower.hAspireWords.empty());

    // The unknown key "x" is ignored, and the repeated word collapses in the set. "Haut" keeps its
    // capital, so the reader does not fold case and a lookup has to use the spelling in the file.
    const auto full = KokoroAneLexicon::fromJson(
        R"({"lower": {}, "caseSensitive": {"SNCF": ["ɛs", "ɛn"]}, "hAspire": ["héros", "héros", "Haut"], "x": 1})");
    EXPECT_EQ(full.caseSensitive.at("SNCF"), "ɛsɛn");
    EXPECT_EQ(full.hAspireWords, (std::unordered_set<std::string>{"héros", "Haut"}));
    EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
}

TEST(KokoroAneLexicon, AnyLoadFailureNamesTheFileByItsLastComponent) {
    testsupport::TempDir folder;
    const auto path = folder / "fr_lexicon_cache.json";
    // Only the file name appears here, not the temporary folder, so the expected text is the same
    // on every run.
    const std::string prefix =
        "KokoroAne input processing failed: Failed to load lexicon cache fr_lexicon_cache.json: ";
    // In order: the required table is missing, an entry is no array, a token is a number, hAspire
    // is an object, the JSON is cut off, and the top level is an array.
    for (const char* content : {R"({"caseSensitive": {}})", R"({"lower": {"a": "not an array"}})",
                                R"({"lower": {"a": [1]}})", R"({"lower": {}, "hAspire": {}})", "{", R"(["lower"])"}) {
        // Each round replaces the same file, so the prefix holds for all contents.
        platform::files::writeAtomically(path, std::string(content));
        try {
            KokoroAneLexicon::load(platform::files::FileSystem::standard(), path);
            FAIL() << "loaded " << content;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
            // Only the beginning is compared, because the reason that follows depends on what went
            // wrong.
            EXPECT_TRUE(std::string(error.what()).starts_with(prefix)) << error.what();
            // The message must be longer than the prefix; otherwise the cause would have been lost
            // in the wrapping.
            EXPECT_GT(std::string(error.what()).size(), prefix.size()) << "the underlying reason is missing";
        }
    }
    // A file that does not exist is reported with the same type as a malformed one, so callers
    // need a single handler for both.
    EXPECT_THROW(KokoroAneLexicon::load(platform::files::FileSystem::standard(), folder / "missing.json"),
                 KokoroAneError);
}

TEST(KokoroAneError, EveryCaseDescribesItselfWithItsPayload) {
    struct Case {
        KokoroAneError error;
        KokoroAneError::Case errorCase;
        std::string description;
    };
    // Some messages add to their payload. The limit 510 comes from the error type itself, as only
    // 600 is passed, while the frame error receives both 2100 and 2000. Voice names are joined
    // with ", ", and an empty list leaves "Available: " with its trailing space. The prediction
    // error takes an exception pointer and shows the text of the exception inside, here "no
    // memory".
    const std::vector<Case> table{
        {KokoroAneError::modelNotLoaded("Albert"), KokoroAneError::Case::modelNotLoaded,
         "KokoroAne model 'Albert' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("x"), KokoroAneError::Case::downloadFailed, "KokoroAne download failed: x"},
        {KokoroAneError::vocabMissing("/m/vocab.json"), KokoroAneError::Case::vocabMissing,
         "KokoroAne vocab.json not found at /m/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "bad"), KokoroAneError::Case::vocabParseFailed,
         "KokoroAne vocab.json at /m/vocab.json is malformed: bad"},
        {KokoroAneError::voicePackMissing("/v/af.bin"), KokoroAneError::Case::voicePackMissing,
         "KokoroAne voice pack not found at /v/af.bin."},
        {KokoroAneError::voiceNotFound("zz", KokoroAneVariant::french, {"ff_siwis", "ff_x"}),
         KokoroAneError::Case::voiceNotFound,
         "KokoroAne voice 'zz' is not available for the french variant. Available: ff_siwis, ff_x"},
        {KokoroAneError::voiceNotFound("zz", KokoroAneVariant::mandarin, {}), KokoroAneError::Case::voiceNotFound,
         "KokoroAne voice 'zz' is not available for the mandarin variant. Available: "},
        {KokoroAneError::invalidVoicePack("short"), KokoroAneError::Case::invalidVoicePack,
         "KokoroAne voice pack is invalid: short"},
        {KokoroAneError::phonemeSequenceTooLong(600), KokoroAneError::Case::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("x"), KokoroAneError::Case::inputProcessingFailed,
         "KokoroAne input processing failed: x"},
        {KokoroAneError::acousticFramesExceedCap(2100, 2000), KokoroAneError::Case::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2100 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("no memory"))),
         KokoroAneError::Case::predictionFailed, "KokoroAne stage 'vocoder' failed: no memory"},
        {KokoroAneError::unexpectedOutputShape("tail", "[1, 2]", "[3]"), KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected [1, 2], got [3])."},
        {KokoroAneError::nonFiniteModelOutput("noise", "audio"), KokoroAneError::Case::nonFiniteModelOutput,
         "KokoroAne stage 'noise' returned non-finite values in 'audio'. The CoreML runtime mis-executed the model "
         "on this OS (seen on iOS 27 betas, see Norvox issue #738)."},
        {KokoroAneError::audioConversionFailed("x"), KokoroAneError::Case::audioConversionFailed,
         "KokoroAne audio conversion failed: x"},
    };
    for (const auto& c : table) {
        // The expected text is a std::string, so this compares characters; with two C strings it
        // would compare pointers.
        EXPECT_EQ(c.error.what(), c.description);
        // Checked apart from the text, because callers can branch on the case without parsing the
        // message.
        EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.description;
    }
}

/*
 * Follows a CTC pair, two compiled bundles with a vocabulary beside them, from a hub repository
 * into a local folder and from there into memory. The hub tests share a fixture that serves a
 * small bundle from a fake hub, with folder() as the cache folder their downloads fill. Downloads
 * are judged by the files on disk, the captured log and the number of hub requests. The direct
 * test needs no hub: it builds a folder by hand and then spoils one part after another, so its
 * steps depend on the order they stand in.
 */
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Vocabulary/CtcTokenizedVocabulary.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/CtcFakes.hpp"
#include "tests/support/FakeModels.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using testsupport::ctc::writeCtcBundle;

// The raw value has to match character for character: upper case, an added dot, an empty text and
// a trailing blank each give no variant instead of the nearest one.
TEST(CtcModelVariant, RawValuesAreExact) {
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    for (const char* other : {"CTC06B", "ctc0.6b", "", "ctc110m "})
        EXPECT_FALSE(ctcModelVariantFromRawValue(other));
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(folderName(repo(CtcModelVariant::ctc06b)), "parakeet-ctc-0.6b-coreml");
}

// Keys are judged one by one, values as a whole. A key that is no decimal integer ("x"), starts
// with a blank (" 5") or is too large is dropped alone, while "+4" becomes 4 and "-2" stays
// negative. One value that is no text, the 3 under "2", empties the whole vocabulary, as does JSON
// that is no object. Malformed JSON throws.
TEST(CtcModels, VocabularyKeepsTheDecimalKeysOfAnObjectOfTexts) {
    struct Case {
        std::string json;
        CtcVocabulary expected;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"3": "a", "x": "b", "+4": "c", "-2": "d", " 5": "e", "99999999999999999999": "f"})",
              {{3, "a"}, {4, "c"}, {-2, "d"}}},
             {R"(["a", "b"])", {}},
             {R"({"1": "a", "2": 3})", {}},
             {"7", {}},
         }) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(CtcModels::parseVocabulary(c.json), c.expected);
    }
    EXPECT_THROW(CtcModels::parseVocabulary("{\"1\": "), platform::PlatformError);
}

// A CTC pair served by the fake hub as the 110M repository, cached under <home>/Models.
class CtcModelsHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        writeCtcBundle(repo.path());
        // REGISTRY_URL can be set only once the hub exists, since it holds the fake's own address;
        // it is what sends the downloads there.
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::parakeetCtc110m), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    // The last part has to be the repository's folder name, because a forced download refuses a
    // folder called anything else.
    fs::path folder() const { return home.path() / "Models" / "parakeet-ctc-110m-coreml"; }
};

TEST_F(CtcModelsHubTest, DownloadsOnceThenFindsTheFolderComplete) {
    EXPECT_FALSE(CtcModels::modelsExist(folder(), platform::files::FileSystem::standard()));
    EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m), folder());
    EXPECT_TRUE(CtcModels::modelsExist(folder(), platform::files::FileSystem::standard()));
    EXPECT_TRUE(fs::exists(folder() / "tokenizer.json")); // the hub brings every JSON file
    EXPECT_TRUE(log.contains("Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + folder().string()));
    EXPECT_TRUE(log.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
    // The log line alone would not prove that the network was left alone, so the request count is
    // taken before the second download and must not grow.
    const auto requests = hub->requests().size();
    CtcModels::download(folder(), CtcModelVariant::ctc110m);
    EXPECT_EQ(hub->requests().size(), requests);
    EXPECT_TRUE(log.contains("CTC models already present at: " + folder().string()));

    // Without vocab.json the folder is incomplete, so a plain download goes to the hub again;
    // the hub's cache check covers the bundles only, so the vocabulary stays missing.
    fs::remove(folder() / "vocab.json");
    EXPECT_FALSE(CtcModels::modelsExist(folder(), platform::files::FileSystem::standard()));
    CtcModels::download(folder(), CtcModelVariant::ctc110m);
    // Two successes and still one "already present" show that the third call took the download
    // path, not the shortcut. load() then throws: a download that reports success does not promise
    // a complete folder.
    EXPECT_EQ(log.messagesContaining("Successfully downloaded CTC models").size(), 2u);
    EXPECT_EQ(log.messagesContaining("CTC models already present at: ").size(), 1u);
    EXPECT_THROW(CtcModels::load(folder(), CtcModelVariant::ctc110m), AsrModelsError);
}

// One call has to fetch the pair, load both bundles and read the vocabulary. No options are given,
// so the configuration checked here is the default one.
TEST_F(CtcModelsHubTest, LoadsThroughTheHubWithTheVocabulary) {
    const auto models = CtcModels::downloadAndLoad(folder(), CtcModelVariant::ctc110m);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_EQ(models.vocabulary.size(), testsupport::ctc::tinyTokenizer().pieces.size());
    // Id 1 is U+2581, the mark that opens a word, spelled as its three UTF-8 bytes.
    EXPECT_EQ(models.vocabulary.at(1), "\xE2\x96\x81");
    EXPECT_EQ(models.configuration->computeUnits(), platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration->allowLowPrecisionAccumulationOnGPU());
    EXPECT_TRUE(log.contains("Loaded CTC vocabulary with 34 tokens from " + (folder() / "vocab.json").string()));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

// A forced download clears the folder it is given, so the folder's name is the guard against
// wiping a user's own directory: a foreign name throws EINVAL, and the message tells which name
// was expected.
TEST_F(CtcModelsHubTest, ForcedDownloadRefusesAForeignFolderBeforeDeletingIt) {
    const auto mine = home.path() / "Models" / "my-notes";
    platform::files::createDirectories(mine);
    platform::files::writeAtomically(mine / "keep.txt", std::string_view("mine"));
    try {
        CtcModels::download(mine, CtcModelVariant::ctc110m, true);
        FAIL();
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), EINVAL);
        EXPECT_NE(std::string(error.what()).find("parakeet-ctc-110m-coreml"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(mine / "keep.txt"));
    // The name is checked before the network is used, not just before the deletion.
    EXPECT_TRUE(hub->requests().empty());

    CtcModels::download(folder(), CtcModelVariant::ctc110m);
    // A file the repository does not hold tells a real wipe from an overwrite: downloading over
    // the old folder would leave it in place.
    platform::files::writeAtomically(folder() / "stale.bin", std::string_view("old"));
    CtcModels::download(folder(), CtcModelVariant::ctc110m, true);
    EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
    EXPECT_TRUE(CtcModels::modelsExist(folder(), platform::files::FileSystem::standard()));
}

// To std::filesystem these spellings end differently: the filename of "x/" is empty and that of
// "x/." is a dot. Code that took the last part as given would miss the folder's name.
TEST_F(CtcModelsHubTest, AFolderSpelledWithATrailingSeparatorIsTheSameFolder) {
    for (const std::string spelling : {"/", "/.", "//"}) {
        SCOPED_TRACE(spelling);
        const fs::path given = folder().string() + spelling;
        // The first round has to download; later rounds find the folder that the forced download
        // of the round before filled again.
        const auto models = CtcModels::downloadAndLoad(given, CtcModelVariant::ctc110m);
        EXPECT_EQ(models.encoder->url(), folder() / "AudioEncoder.mlmodelc");
        EXPECT_EQ(models.vocabulary.size(), testsupport::ctc::tinyTokenizer().pieces.size());
        EXPECT_FALSE(fs::exists(folder() / "parakeet-ctc-110m-coreml"));
        // A forced download accepts the folder and fills it again.
        platform::files::writeAtomically(folder() / "stale.bin", std::string_view("old"));
        // Path equality compares part by part, and a trailing separator counts as an empty last
        // part, so the returned path must already be rid of it.
        EXPECT_EQ(CtcModels::download(given, CtcModelVariant::ctc110m, true), folder());
        EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
        EXPECT_TRUE(CtcModels::modelsExist(folder(), platform::files::FileSystem::standard()));
    }
}

// The loader is given no folder, so one call has to find the default one, download the pair into
// it and encode the terms with the pair's tokenizer.
TEST_F(CtcModelsHubTest, VocabularyTermsGetTheirCtcIds) {
    // The default folder is the pair's folder in the data home.
    setEnvironment("XDG_DATA_HOME", (home.path() / "data").string());
    const auto file = local / "terms.txt";
    platform::files::writeAtomically(file, std::string_view("sun\nab: ba\n"));
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    EXPECT_TRUE(loaded.models.encoder);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    // The term is encoded as a word of its own, with the opening mark in front, and so comes out
    // as one piece.
    EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds(), (std::vector<int>{testsupport::ctc::pieceId("\xE2\x96\x81sun")}));
    EXPECT_EQ(loaded.vocab.terms[1].aliases(), (std::vector<std::string>{"ba"}));
    // The CTC ids go into their own field and leave tokenIds unset.
    for (const auto& term : loaded.vocab.terms)
        EXPECT_FALSE(term.tokenIds());
    EXPECT_TRUE(CtcModels::modelsExist(home.path() / "data/Norvox/Models/parakeet-ctc-110m-coreml",
                                       platform::files::FileSystem::standard()));
}

// One folder passes through stages: empty, complete, with a damaged encoder, with a vocabulary of
// another shape, and without one. Later stages build on the files left by earlier ones.
TEST(CtcModelsDirect, LoadsFromTheFolderOnlyAndCompilesWhatDoesNotLoad) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    testsupport::LogCapture log;
    try {
        // An empty folder lacks everything, and the error names the spectrogram, so that bundle is
        // looked for first.
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());
    }
    writeCtcBundle(folder.path());
    // The result takes its variant from the caller: the same small bundle loads under either name.
    const auto direct = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc06b);
    EXPECT_EQ(direct.variant, CtcModelVariant::ctc06b);
    EXPECT_TRUE(log.contains("Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()));
    EXPECT_TRUE(log.contains("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models directly (34 vocab tokens)"));

    // A bundle that does not load goes to the compiler, and its compiled copy is loaded.
    testsupport::TempDir compiled;
    testsupport::ctc::writeCtcBundle(compiled.path());
    testsupport::damageBundle(folder / "AudioEncoder.mlmodelc", testsupport::BundleDamage::garbageManifest);
    std::vector<fs::path> asked;
    CtcModels::Options options;
    // Stands in for the compiler: it notes which bundle it was asked for and returns the intact
    // copy made above.
    options.compileModel = [&](const fs::path& url) {
        asked.push_back(url);
        return compiled / "AudioEncoder.mlmodelc";
    };
    // The earlier direct load logged the very encoder line that must be absent below.
    log.clear();
    EXPECT_TRUE(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m, options).encoder);
    // The single request shows that just the damaged encoder was compiled; the spectrogram still
    // loaded directly.
    EXPECT_EQ(asked, (std::vector<fs::path>{folder / "AudioEncoder.mlmodelc"}));
    EXPECT_TRUE(log.contains("Direct load failed, attempting compilation..."));
    EXPECT_FALSE(log.contains("Loaded AudioEncoder directly from: "));
    // Without a compiler that can help, the compiler's error is thrown.
    EXPECT_THROW(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), platform::PlatformError);

    // A vocab.json of another JSON shape is an empty vocabulary, not an error.
    platform::files::writeAtomically(folder / "vocab.json", std::string_view(R"(["a", "b"])"));
    // The options are passed again because the encoder in the folder is still damaged; compiling
    // did not repair it in place.
    EXPECT_TRUE(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m, options).vocabulary.empty());
    EXPECT_TRUE(log.contains("Loaded CTC vocabulary with 0 tokens from "));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models directly (0 vocab tokens)"));

    fs::remove(folder / "vocab.json");
    try {
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m, options);
        FAIL();
    } catch (const AsrModelsError& error) {
        // A missing vocab.json is an error, unlike the unsuitable one above, and is reported the
        // way a missing model is.
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.message(), "vocab.json");
    }
}

} // namespace
} // namespace norvox

/*
 * Checks how a model variant is chosen, fetched, reused and repaired on disk. Static helpers are
 * tested on plain values first. The fixture then serves a small repository from a local fake hub
 * and points the registry address at it, so downloadVariant runs its whole path without the real
 * service. Tests change the downloaded folder and call it again, online or through a hub that is
 * switched offline, and judge the outcome by files, request counts and log text.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeKindSupport.hpp"

namespace nemomltest {
namespace {

namespace fs = std::filesystem;
using platform::Environment;

TEST(NemotronMultilingualVariants, LanguageFamilies) {
    // Each of these begins with de, en, es, fr, it or pt in some letter case, and longer words
    // such as "Deutsch" count too. A single "e" is not enough and falls to the multilingual
    // family.
    for (const char* latin : {"fr", "FR", "Deutsch", "EN-us", "english", "deu", "pt_BR", "es", "it"})
        EXPECT_EQ(Manager::languageDirectory(latin), "latin") << latin;
    for (const char* other : {"ja", "zh-Hans", "", "ru", "e"})
        EXPECT_EQ(Manager::languageDirectory(other), "multilingual") << other;
}

TEST(NemotronMultilingualVariants, CorruptBlankEntries) {
    // The proper blank is id 4, so a "<blank>" under another whole-number key marks the file as
    // corrupt. One sign is allowed, so "+17" and "-1" count, while doubled signs, a leading space,
    // trailing letters and numbers too large for an integer do not. Input that cannot be read as a
    // table of texts is never reported as corrupt.
    const std::string metadata = R"({"vocab_size": 4, "blank_idx": 4})";
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"0": "a", "4": "<blank>"})", false},
        {R"({"0": "a", "4": "<blank>", "+17": "<blank>"})", true},
        {R"({"4": "<blank>", "-1": "<blank>"})", true},
        {R"({"4": "<blank>", "17x": "<blank>", "blank": "<blank>", "+": "<blank>"})", false},
        {R"({"4": "<blank>", "+-5": "<blank>", "-+5": "<blank>", "++5": "<blank>", " 5": "<blank>"})", false},
        {R"({"0": "a", "5": "<blank>", "6": 3})", false}, // not all values are text
        {R"({"99999999999999999999": "<blank>"})", false},
        {R"(["<blank>"])", false},
        {"{", false},
    };
    for (const auto& [tokenizer, corrupt] : cases)
        EXPECT_EQ(Manager::tokenizerTextHasCorruptBlankEntry(tokenizer, metadata), corrupt) << tokenizer;
    // Without usable metadata there is no blank id to compare with, so the answer is false. The
    // same holds for missing files below.
    EXPECT_FALSE(Manager::tokenizerTextHasCorruptBlankEntry(R"({"0": "<blank>"})", "[1]"));
    testsupport::TempDir dir;
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(dir / "tokenizer.json", dir / "metadata.json",
                                                        platform::files::FileSystem::standard()));
}

// A fake hub serving a repository of variants laid out as the real one (family, then chunk).
class NemotronMultilingualDownloadTest : public NemotronMultilingualTest {
protected:
    NemotronMultilingualDownloadTest() {
        // Access tokens in the developer's environment are unset for the test, so they cannot
        // affect the requests.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
            env_.push_back(std::make_unique<Environment::ScopedOverride>(name, std::nullopt));
        const auto variant = repo.path() / "latin/1120ms";
        nemoml::writeVariantFiles(variant, spec);
        nemoml::encoderModel(spec).writeCompiled(variant, "encoder");
        nemoml::decoderModel(spec).writeCompiled(variant, "decoder");
        nemoml::assetModel("joint", spec).writeCompiled(variant, "joint");
        // This model is offered only as a package, not compiled, so a test can tell that packages
        // are left alone.
        nemoml::assetModel("decoder_joint", spec).writePackage(variant, "decoder_joint");
        hub.addRepository(norvox::remotePath(norvox::Repo::nemotronMultilingual), repo.path());
        // The overrides live in env_, which is declared last and so destroyed first: the registry
        // address is restored before the hub goes away.
        env_.push_back(std::make_unique<Environment::ScopedOverride>("REGISTRY_URL", hub.baseUrl()));
    }

    fs::path root() const { return home.path() / "Models"; }
    fs::path variant() const { return root() / "nemotron-multilingual/latin/1120ms"; }
    fs::path download(const norvox::ModelHub& through = norvox::ModelHub::standard()) {
        return Manager::downloadVariant("fr", 1120, root(), {}, through);
    }
    // Counts file downloads only; other requests to the hub do not contain this path segment.
    std::size_t fetches() const { return hub.requestsContaining("/resolve/").size(); }

    testsupport::TempDir repo;
    testsupport::FakeHub hub;
    // A hub of the test's own whose offline switch is on.
    const norvox::ModelHub offlineHub{platform::files::FileSystem::standard(), {.offline = true}};

private:
    std::vector<std::unique_ptr<Environment::ScopedOverride>> env_;
};

TEST_F(NemotronMultilingualDownloadTest, DownloadsCompiledBundlesOnlyThenReusesThem) {
    EXPECT_EQ(download(), variant());
    EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(variant() / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(variant() / "decoder_joint.mlpackage"));
    EXPECT_TRUE(hub.requestsContaining(".mlpackage").empty());
    const auto fetched = fetches();

    // Going through the offline hub proves the reuse: a complete folder is returned without a
    // single further fetch.
    EXPECT_EQ(download(offlineHub), variant());
    EXPECT_EQ(fetches(), fetched);
    EXPECT_TRUE(log.contains("Using cached multilingual variant at " + variant().string()));
    const auto set = Manager::preloadShared(variant());
    EXPECT_TRUE(set.joint);
}

TEST_F(NemotronMultilingualDownloadTest, AnInterruptedDownloadIsResumed) {
    download();
    // A missing file together with a leftover .partial imitates a download that broke off. The
    // folder must then not pass as cached, although most of it is there.
    fs::remove(variant() / "tokenizer.json");
    testsupport::fakes::writeText(variant() / "joint.mlmodelc/weights.bin.partial", "");
    download();
    EXPECT_TRUE(fs::exists(variant() / "tokenizer.json"));
    EXPECT_FALSE(log.contains("Using cached multilingual variant"));

    fs::remove(variant() / "tokenizer.json");
    // Offline, the gap cannot be filled, so the call throws and does not return an incomplete
    // folder.
    EXPECT_THROW(download(offlineHub), norvox::DownloadError);
}

TEST_F(NemotronMultilingualDownloadTest, RepairsACorruptTokenizer) {
    download();
    const auto tokenizer = variant() / "tokenizer.json";
    const auto good = platform::files::readText(tokenizer);
    // Two ids carry "<blank>", and at most one of them can be the real blank, so this text is
    // corrupt whatever the metadata says.
    const std::string corrupt = R"({"0": "a", "17": "<blank>", "32": "<blank>"})";
    testsupport::fakes::writeText(tokenizer, corrupt);
    download();
    EXPECT_EQ(platform::files::readText(tokenizer), good);
    EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
    EXPECT_TRUE(log.contains("Repaired tokenizer.json for latin/1120ms"));

    testsupport::fakes::writeText(tokenizer, corrupt);
    // A failed repair is logged, not thrown. The damaged tokenizer stays where it was, and no
    // .corrupt copy is left behind.
    EXPECT_EQ(download(offlineHub), variant());
    EXPECT_EQ(platform::files::readText(tokenizer), corrupt);
    EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
    EXPECT_TRUE(log.contains("Could not re-download tokenizer.json ("));
}

TEST_F(NemotronMultilingualDownloadTest, RefusesChunkLengthsOutOfRange) {
    // Zero, a negative length and one just above a million are refused before the hub is
    // contacted, as the empty request list confirms.
    for (const std::int64_t chunkMs : {0, -560, 1000001})
        EXPECT_THROW(Manager::downloadVariant("fr", chunkMs, root()), norvox::ASRError) << chunkMs;
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace nemomltest

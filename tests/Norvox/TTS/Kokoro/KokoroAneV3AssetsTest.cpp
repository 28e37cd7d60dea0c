/*
 * Checks the installation of the ANE-v3 assets, which come from two revisions of one repository:
 * the v3 folder at one and the base packages at the other. The serve helper writes both, starts
 * the fake hub and pins the digests of what it wrote, so it runs before the install it prepares.
 * An install holds the manifest against its pin, checks its contents, keeps a list of the base
 * files, fetches what is absent or altered and writes the manifest last. Tests damage one piece
 * and see from errors, files and requests what was noticed and fetched again.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Json.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroV3Repository.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

using kokorotest::kokoroRepo;
using norvox::KokoroAneError;
using norvox::KokoroAneVariant;
using testsupport::failureOf;
using testsupport::FakeHub;
namespace assets = norvox::KokoroAneV3Assets;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

// Two different names, so the address of a request tells which of the two revisions a file was
// taken from.
constexpr const char* v3Revision = "test-v3-revision";
constexpr const char* baseRevision = "test-base-revision";

std::string failed(const std::string& message) { return "KokoroAne download failed: " + message; }

// A v3 repository at one revision and its base at another, served by the fake hub, with the
// manifest's digests installed as the pins.
class KokoroAneV3AssetsTest : public hubtest::HubTest {
protected:
    // Writes the files first and sets the pins afterwards, because the digests are known only once
    // the files exist. The hub has to be running before its address can be used.
    void serve(fixtures::V3RepositoryOptions options = {}, FakeHub::Options hubOptions = {},
               const norvox::HubRegistry::Overrides& repoOverrides = {}) {
        options.baseRevision = options.baseRevision.empty() ? baseRevision : options.baseRevision;
        const auto written = fixtures::writeKokoroV3Repository(repo.path(), base.path(), options);
        startOwnHub(std::move(hubOptions));
        hubs.emplace(hub->baseUrl(), sleeper, repoOverrides);
        // The same id is registered twice; the revision in the address decides which folder
        // answers.
        hub->addRepository(kokoroRepo, repo.path(), v3Revision);
        hub->addRepository(kokoroRepo, base.path(), baseRevision);
        // The three manifest pins hold the digest of the one manifest written, so it fits its pin
        // in whichever language the options ask for.
        assets::Pins pins{v3Revision,
                          baseRevision,
                          written.manifestSha256,
                          written.manifestSha256,
                          written.manifestSha256,
                          written.vocabBytes,
                          written.vocabSha256};
        pinsOverride.emplace(std::move(pins));
    }
    fs::path models() const { return home.path() / "Models"; }
    // The pinned revision is part of the path, so an install of another revision would get its own
    // folder.
    fs::path root() const { return models() / "kokoro-82m-coreml/ANE-v3" / v3Revision / "en"; }
    // Every call goes through a hub of the test's own, asking the fake hub.
    const norvox::ModelHub& online() const { return hubs->online; }
    fs::path install(KokoroAneVariant variant = KokoroAneVariant::english,
                     const platform::CancellationToken& token = platform::CancellationToken::none()) {
        return assets::ensure(online(), variant, models(), token);
    }
    // File downloads and listings are told apart by their addresses, which lets a test show that
    // one happened without the other.
    std::size_t fileRequests() const { return hub->requestsContaining("/resolve/").size(); }
    std::size_t listings() const { return hub->requestsContaining("/api/models/").size(); }
    // Counts among file requests alone, so first has to come from fileRequests() and not from the
    // length of the whole request list.
    std::vector<std::string> fetchedSince(std::size_t first) const {
        std::vector<std::string> targets;
        const auto all = hub->requestsContaining("/resolve/");
        for (auto i = first; i < all.size(); ++i)
            targets.push_back(all[i].target);
        return targets;
    }

    testsupport::TempDir base;
    std::optional<kokorotest::TestHubs> hubs;
    // Holds the override of the pins for as long as it has a value; resetting it brings back the
    // pins that held before.
    std::optional<assets::ScopedPinsOverride> pinsOverride;
};

std::vector<std::byte> readBytes(const fs::path& path) {
    const auto bytes = platform::files::readAll(path);
    const auto view = std::as_bytes(std::span(bytes));
    return {view.begin(), view.end()};
}

// Throws when root does not exist, so an empty result also says that the folder is there. Sorted,
// because the order of a directory walk is not defined.
std::vector<std::string> installedFiles(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

TEST(KokoroAneV3Assets, PathsAddressesDigestsAndPrefixes) {
    EXPECT_NO_THROW(assets::validatePath("fast/KokoroAlbert_32.mlpackage/Manifest.json"));
    // Beside paths that are empty, absolute or have empty or dotted parts, it refuses ?, # and %,
    // which have a meaning of their own in an address, and the backslash, a separator on Windows.
    for (const char* path : {"", "/x", "a//b", "a/", "./a", "a/../b", "a?b", "a#b", "a%b", "a\\b"})
        EXPECT_EQ(failureOf<KokoroAneError>([&] { assets::validatePath(path); }),
                  failed("Unsafe asset path: " + std::string(path)))
            << path;

    // The hub's base address; the id verbatim, whatever its repository overrides.
    const norvox::ModelHub mirrored(
        platform::files::FileSystem::standard(),
        {.registry = {.baseURL = "http://127.0.0.1:9", .repoOverrides = {{kokoroRepo, "Mirror/kokoro"}}}});
    EXPECT_EQ(assets::remoteURL(mirrored, "ANE/vocab.json", "rev"),
              "http://127.0.0.1:9/Norvale/kokoro-82m-coreml/resolve/rev/ANE/vocab.json");

    const std::string content = "abc";
    const auto bytes = std::as_bytes(std::span(content));
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(assets::matches(bytes, assets::File{"a", 3, digest}));
    // Digests are compared as text, so the same digest in capitals does not match.
    EXPECT_FALSE(assets::matches(bytes, assets::File{"a", 3, upper}));
    // The content fits the digest, but a stated size of 4 against 3 bytes is enough to refuse it.
    EXPECT_FALSE(assets::matches(bytes, assets::File{"a", 4, digest}));

    // English has no language part here, although its install folder ends in en.
    EXPECT_EQ(assets::prefix(KokoroAneVariant::english), "ANE-v3");
    EXPECT_EQ(assets::prefix(KokoroAneVariant::mandarin), "ANE-v3/zh");
    EXPECT_EQ(assets::prefix(KokoroAneVariant::japanese), "ANE-v3/ja");
}

TEST_F(KokoroAneV3AssetsTest, VoicesAreVerifiedFetchedAtTheBaseRevisionAndConverted) {
    serve();
    // af_heart is found directly under the root, the other voices of this test under voices. A
    // valid file already there needs no request.
    fixtures::writeVoicePack(root() / "af_heart.bin");
    EXPECT_EQ(assets::ensureVoice(online(), "af_heart", KokoroAneVariant::english, root()), root() / "af_heart.bin");
    EXPECT_EQ(fileRequests(), 0u);

    const auto bella = assets::ensureVoice(online(), "af_bella", KokoroAneVariant::english, root());
    EXPECT_EQ(bella, root() / "voices/af_bella.bin");
    EXPECT_EQ(readBytes(bella), fixtures::voicePackRaw({.offset = 3}));
    // This voice comes as JSON from the base revision, outside the ANE-v3 folder, and is turned
    // into the raw form on the way.
    EXPECT_EQ(fetchedSince(0), (std::vector<std::string>{std::string("/") + kokoroRepo + "/resolve/" + baseRevision +
                                                         "/voices/af_bella.json"}));

    // One name of another language, one with a capital letter and one with a hyphen; each is
    // refused for English with the same message.
    for (const char* name : {"zf_001", "af_Heart", "af-x"})
        EXPECT_EQ(
            failureOf<KokoroAneError>([&] { assets::ensureVoice(online(), name, KokoroAneVariant::english, root()); }),
            "KokoroAne voice pack is invalid: Voice '" + std::string(name) + "' does not belong to english");
    for (const auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french})
        EXPECT_EQ(failureOf<KokoroAneError>([&] { assets::ensureVoice(online(), "af_heart", variant, root()); }),
                  "KokoroAne voice pack is invalid: Unsupported ANE-v3 language");

    // A local copy with one NaN is replaced by a download.
    fixtures::writeVoicePack(root() / "voices/zf_001.bin", {.oneNaN = true});
    EXPECT_EQ(assets::ensureVoice(online(), "zf_001", KokoroAneVariant::mandarin, root()),
              root() / "voices/zf_001.bin");
    // The repository's own copy has offset 1, so equal bytes mean that the local file was replaced
    // as a whole.
    EXPECT_EQ(readBytes(root() / "voices/zf_001.bin"), fixtures::voicePackRaw({.offset = 1}));

    // A download four bytes short is refused and nothing is written.
    FakeHub::Fault shortVoice;
    // One four-byte float less than the full 522240 bytes.
    shortVoice.content = std::string(522236, '\0');
    hub->scriptFile("ANE-zh/voices/zm_010.bin", {shortVoice});
    EXPECT_EQ(
        failureOf<KokoroAneError>([&] { assets::ensureVoice(online(), "zm_010", KokoroAneVariant::mandarin, root()); }),
        "KokoroAne voice pack is invalid: Invalid downloaded voice size");
    EXPECT_FALSE(fs::exists(root() / "voices/zm_010.bin"));

    // Row 37 of 255 numbers is named; rows outside 1 ... 510 are ignored.
    auto json = platform::Json::parse(fixtures::voicePackJson());
    json["0"] = {1.0};
    json["511"] = {1.0};
    EXPECT_EQ(assets::decodeEnglishVoice(json.dump()), fixtures::voicePackRaw());
    // Leaves 255 of the 256 numbers a row needs.
    json["37"].erase(json["37"].begin());
    EXPECT_EQ(failureOf<KokoroAneError>([&] { (void)assets::decodeEnglishVoice(json.dump()); }),
              "KokoroAne voice pack is invalid: Invalid English voice row 37");
    // Rows are looked up from 1 on, so an empty object fails at row 1.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { (void)assets::decodeEnglishVoice("{}"); }),
              "KokoroAne voice pack is invalid: Invalid English voice row 1");
    // A number beyond the float range is refused with its row, never converted as it is.
    for (const double huge : {1e300, -3.5e38}) {
        auto wide = platform::Json::parse(fixtures::voicePackJson());
        // Both values fit a double but not a float, whose largest value is about 3.4e38;
        // converting such a number directly is undefined.
        wide["12"][3] = huge;
        EXPECT_EQ(failureOf<KokoroAneError>([&] { (void)assets::decodeEnglishVoice(wide.dump()); }),
                  "KokoroAne voice pack is invalid: Invalid English voice row 12")
            << huge;
    }
}

TEST_F(KokoroAneV3AssetsTest, AFreshRootGetsEveryFileAndTheManifestLast) {
    serve();
    EXPECT_EQ(install(), root());
    // Listed in the order that installedFiles sorts by, so an entry in the wrong place fails the
    // comparison as an absent one would.
    const std::vector<std::string> expected = {
        "base-index-v3.json",
        "base/KokoroAlbert.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "base/KokoroAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
        "base/KokoroAlbert.mlpackage/Manifest.json",
        "base/KokoroAlignment.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "base/KokoroAlignment.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
        "base/KokoroAlignment.mlpackage/Manifest.json",
        "base/KokoroNoise_v2.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "base/KokoroNoise_v2.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
        "base/KokoroNoise_v2.mlpackage/Manifest.json",
        "base/KokoroPostAlbert.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "base/KokoroPostAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
        "base/KokoroPostAlbert.mlpackage/Manifest.json",
        "base/KokoroProsody_v2.mlmodelc/coremldata.bin",
        "base/KokoroProsody_v2.mlmodelc/model.mil",
        "base/KokoroProsody_v2.mlmodelc/weights/weight.bin",
        "base/KokoroTail_v2.mlmodelc/coremldata.bin",
        "base/KokoroTail_v2.mlmodelc/model.mil",
        "base/KokoroTail_v2.mlmodelc/weights/weight.bin",
        "base/KokoroVocoder.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "base/KokoroVocoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin",
        "base/KokoroVocoder.mlpackage/Manifest.json",
        "decoder/KokoroDecoderPre_120.mlpackage/Manifest.json",
        "decoder/KokoroDecoderPre_200.mlpackage/Manifest.json",
        "extra.bin", // a top-level ".bin" is installed; "decoder/notes.txt" and "voices/x.bin" are not
        "fast/KokoroAlbert_32.mlpackage/Data/com.apple.CoreML/model.mlmodel",
        "fast/KokoroAlbert_32.mlpackage/Manifest.json",
        "fast/KokoroAlbert_64.mlpackage/Manifest.json",
        "fast/KokoroSourceGenerator.mlpackage/Manifest.json",
        "fast/native-source.json",
        "manifest.json",
        "vocab.json",
        "voices/af_heart.bin"};
    EXPECT_EQ(installedFiles(root()), expected);
    const auto manifestTime = fs::last_write_time(root() / "manifest.json");
    // No file may be newer than the manifest, which shows it was written last. Equal times pass,
    // as files written in quick succession can share a timestamp.
    for (const auto& file : expected)
        EXPECT_LE(fs::last_write_time(root() / file), manifestTime) << file;
    EXPECT_EQ(platform::files::readAll(root() / "manifest.json"),
              platform::files::readAll(repo.path() / "ANE-v3/manifest.json"));

    // A complete root is verified again without a download.
    const auto fetched = fileRequests();
    install();
    EXPECT_EQ(fileRequests(), fetched);

    // One truncated file is the only one fetched; an edited manifest is replaced alone.
    const auto albert = root() / "base/KokoroAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin";
    // Two kinds of damage at once: a file of the wrong size and a manifest off its pin. The
    // requests expected below have the manifest first, ahead of the file.
    fs::resize_file(albert, 10);
    platform::files::writeAtomically(root() / "manifest.json", "{\"edited\": true}");
    install();
    EXPECT_EQ(
        fetchedSince(fetched),
        (std::vector<std::string>{std::string("/") + kokoroRepo + "/resolve/" + v3Revision + "/ANE-v3/manifest.json",
                                  std::string("/") + kokoroRepo + "/resolve/" + baseRevision +
                                      "/ANE/KokoroAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin"}));
    EXPECT_EQ(platform::files::readAll(root() / "manifest.json"),
              platform::files::readAll(repo.path() / "ANE-v3/manifest.json"));

    // Right size, wrong content: fetched again.
    auto bytes = platform::files::readAll(albert);
    // Flips one bit, which leaves the size as it was, so the content itself has to be checked to
    // notice it.
    bytes[5] = static_cast<std::uint8_t>(bytes[5] ^ 1);
    platform::files::writeAtomically(albert, std::as_bytes(std::span(bytes)));
    const auto before = fileRequests();
    install();
    EXPECT_EQ(fileRequests(), before + 1);

    // Offline, a complete root needs no traffic; one missing file fails without any.
    const auto offline = [&] { return assets::ensure(hubs->offline, KokoroAneVariant::english, models()); };
    const auto requests = hub->requests().size();
    EXPECT_EQ(offline(), root());
    // The manifest and the base list are still in place, so the absent file is noticed without the
    // hub, and the fetch it needs is what gets refused.
    fs::remove(root() / "fast/native-source.json");
    const auto disabled = testsupport::thrown<norvox::DownloadError>(offline);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->errorCase(), norvox::DownloadError::Case::networkDisabled);
    EXPECT_EQ(hub->requests().size(), requests);
}

TEST_F(KokoroAneV3AssetsTest, MandarinAndJapaneseInstallFromTheirFoldersAndBaseDirectories) {
    // Both languages in one repository, each manifest pinned by its own digest.
    const auto written = [&](const std::string& language) {
        fixtures::V3RepositoryOptions options;
        options.language = language;
        options.baseRevision = baseRevision;
        return fixtures::writeKokoroV3Repository(repo.path(), base.path(), options);
    };
    const auto mandarin = written("zh");
    const auto japanese = written("ja");
    // The serve helper is not used here because it writes one language and pins the same digest
    // for all three.
    startOwnHub();
    hubs.emplace(hub->baseUrl(), sleeper);
    hub->addRepository(kokoroRepo, repo.path(), v3Revision);
    hub->addRepository(kokoroRepo, base.path(), baseRevision);
    // English is not installed here, so its digest is not compared with anything.
    pinsOverride.emplace(assets::Pins{v3Revision, baseRevision, std::string(64, 'a'), mandarin.manifestSha256,
                                      japanese.manifestSha256, mandarin.vocabBytes, mandarin.vocabSha256});
    struct Row {
        KokoroAneVariant variant;
        std::string code;
        std::string baseDirectory; // where the base packages lie at the base revision
        std::string noise;         // the noise model as that directory holds it
        std::string voice;
        float voiceOffset;
    };
    // Mandarin takes its base packages from ANE-zh, with the noise model in compiled form;
    // Japanese shares the English ANE folder, where it is a package. The offset tells the two
    // voices apart.
    for (const auto& row : std::vector<Row>{
             {KokoroAneVariant::mandarin, "zh", "ANE-zh", "base/KokoroNoise_v2.mlmodelc/model.mil", "zf_001", 1},
             {KokoroAneVariant::japanese, "ja", "ANE", "base/KokoroNoise_v2.mlpackage/Manifest.json", "jf_alpha", 2}}) {
        SCOPED_TRACE(row.code);
        const auto languageRoot = models() / "kokoro-82m-coreml/ANE-v3" / v3Revision / row.code;
        // Taken inside the loop so that a file fetched for the first language cannot satisfy the
        // check for the second.
        const auto before = fileRequests();
        EXPECT_EQ(install(row.variant), languageRoot);
        const auto files = installedFiles(languageRoot);
        const auto has = [&](const std::string& file) { return std::ranges::find(files, file) != files.end(); };
        EXPECT_TRUE(has(row.noise));
        EXPECT_TRUE(has("fast/native-source.json"));
        EXPECT_TRUE(has("decoder/KokoroDecoderPre_200.mlpackage/Manifest.json"));
        EXPECT_FALSE(has("vocab.json")); // only English has its own vocabulary
        EXPECT_EQ(readBytes(languageRoot / "voices" / (row.voice + ".bin")),
                  fixtures::voicePackRaw({.offset = row.voiceOffset}));
        EXPECT_EQ(platform::files::readAll(languageRoot / "manifest.json"),
                  platform::files::readAll(repo.path() / "ANE-v3" / row.code / "manifest.json"));
        const auto fetched = fetchedSince(before);
        EXPECT_TRUE(std::ranges::any_of(fetched, [&](const std::string& target) {
            return target == std::string("/") + kokoroRepo + "/resolve/" + v3Revision + "/ANE-v3/" + row.code +
                                 "/fast/native-source.json";
        }));
        // Looks for one base package by its prefix, which shows both the revision and the base
        // directory.
        EXPECT_TRUE(std::ranges::any_of(fetched, [&](const std::string& target) {
            return target.starts_with(std::string("/") + kokoroRepo + "/resolve/" + baseRevision + "/" +
                                      row.baseDirectory + "/KokoroAlbert.mlpackage/");
        }));
    }
}

TEST_F(KokoroAneV3AssetsTest, ManifestsAreCheckedBeforeAnythingIsWritten) {
    using Edit = std::function<void(platform::Json&)>;
    // The entry is well formed apart from its path, so the path is what gets it refused: an unsafe
    // one, or one that the manifest already lists.
    const auto addFile = [](std::string path) {
        return [path](platform::Json& manifest) {
            manifest["files"].push_back({{"path", path}, {"bytes", 1}, {"sha256", std::string(64, '0')}});
        };
    };
    const auto dropFile = [](std::string path) {
        return [path](platform::Json& manifest) {
            auto& files = manifest["files"];
            files.erase(std::remove_if(files.begin(), files.end(), [&](const auto& f) { return f["path"] == path; }),
                        files.end());
        };
    };
    // Each row edits one thing in a valid manifest. The file rows show that a duplicate counts as
    // incomplete just as an absent file does.
    const std::vector<std::pair<Edit, std::string>> rows = {
        {[](platform::Json& m) { m["schema_version"] = 2; }, failed("Unsupported v3 manifest")},
        {addFile("fast/../x"), failed("Unsafe asset path: fast/../x")},
        {addFile("fast/native-source.json"), failed("Incomplete v3 manifest")},
        {dropFile("fast/native-source.json"), failed("Incomplete v3 manifest")},
        {dropFile("decoder/KokoroDecoderPre_200.mlpackage/Manifest.json"), failed("Incomplete v3 manifest")},
        {[](platform::Json& m) { m["base"]["revision"] = "other"; }, failed("Unexpected v3 checkpoint dependencies")},
        {[](platform::Json& m) { m["base"]["models"].erase(0); }, failed("Unexpected v3 checkpoint dependencies")},
        {[](platform::Json& m) { m["language"] = "ja"; }, failed("Unexpected v3 checkpoint dependencies")},
    };
    serve();
    // Writes over the served repository but leaves the pins alone, so the caller chooses between
    // pinning the edited manifest and letting it fail its checksum.
    const auto writeRepository = [&](Edit edit) {
        fixtures::V3RepositoryOptions options;
        options.baseRevision = baseRevision;
        options.editManifest = std::move(edit);
        return fixtures::writeKokoroV3Repository(repo.path(), base.path(), options);
    };
    for (const auto& [edit, message] : rows) {
        fs::remove_all(models());
        auto pins = assets::pins();
        // With the digest of the edited manifest pinned, the checksum passes and the check of the
        // contents is reached.
        pins.englishManifestSha256 = writeRepository(edit).manifestSha256;
        // Lasts for one row; the pins set by serve() hold again before the next copy is taken.
        const assets::ScopedPinsOverride edited(pins);
        EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), message);
        EXPECT_EQ(installedFiles(root()), std::vector<std::string>{}) << message;
    }

    // A served manifest that is not the pinned one, and an English vocabulary off its pin.
    writeRepository([](platform::Json& m) { m["comment"] = "changed"; });
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Invalid pinned v3 manifest checksum"));
    // An unedited manifest fits the pins set by serve() again, which leaves the vocabulary as the
    // one mismatch.
    writeRepository({});
    auto pins = assets::pins();
    pins.englishVocabSha256 = std::string(64, 'a');
    const assets::ScopedPinsOverride wrongVocab(pins);
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Invalid English vocab checksum"));
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));

    for (const auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        fs::remove_all(models());
        EXPECT_EQ(failureOf<KokoroAneError>([&] { install(variant); }),
                  "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin");
        // The variant is refused before a folder is made.
        EXPECT_FALSE(fs::exists(models()));
    }
}

TEST_F(KokoroAneV3AssetsTest, WithoutEnteredPinsEveryInstallRefusesBeforeAnyRequest) {
    serve();
    // Ends the override made by serve(). The error reads like a wrong checksum, but it comes
    // before the manifest is asked for, as the empty request list shows.
    pinsOverride.reset();
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Invalid pinned v3 manifest checksum"));
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(models()));
}

TEST_F(KokoroAneV3AssetsTest, BaseListingsArePagedCachedAndChecked) {
    FakeHub::Options paged;
    // Small enough to split the ANE listing into two pages, so it has between 31 and 60 entries.
    paged.pageSize = 30;
    serve({}, paged);
    install();
    const auto pages = hub->requestsContaining("/api/models/");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages[0].target, pages[1].target);
    const auto index = assets::decodeTreeFiles(platform::files::readText(root() / "base-index-v3.json"));
    EXPECT_EQ(index.size(), 21u); // three members of each of the seven packages
    for (const auto& entry : index) {
        EXPECT_EQ(entry.type, "file");
        // KokoroOther is not one of the seven packages, so it is left out of the kept list and not
        // downloaded either.
        EXPECT_EQ(entry.path.find("KokoroOther"), std::string::npos);
    }
    EXPECT_TRUE(hub->requestsContaining("KokoroOther").empty());

    // A valid index needs no listing, offline too; a broken one is listed again and replaced.
    install();
    EXPECT_EQ(listings(), 2u);
    platform::files::writeAtomically(root() / "base-index-v3.json", "[not json");
    install();
    // Two pages for the first listing and two for the repeat.
    EXPECT_EQ(listings(), 4u);
    EXPECT_EQ(assets::decodeTreeFiles(platform::files::readText(root() / "base-index-v3.json")).size(), 21u);
}

TEST_F(KokoroAneV3AssetsTest, BaseListingFaults) {
    serve();
    // A next-page link back to the first page.
    const std::string first =
        std::string("{base}/api/models/") + kokoroRepo + "/tree/" + baseRevision + "/ANE?recursive=true&limit=1000";
    // The page itself is an empty, valid list, so the link is what fails. Following it would ask
    // for the same page without end.
    hub->overrideListing("ANE", {{"[]", "<" + first + ">; rel=\"next\""}});
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Repeated asset listing page"));
    // The next page has to come from the hub's own address; this link leads to another host.
    hub->overrideListing("ANE", {{"[]", std::string("<http://elsewhere.invalid/api/models/x>; rel=\"next\"")}});
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Invalid pagination URL"));
}

TEST_F(KokoroAneV3AssetsTest, AnIncompleteBaseListingIsRefused) {
    serve();
    fs::remove(base.path() / "ANE/KokoroTail_v2.mlmodelc/model.mil");
    EXPECT_EQ(failureOf<KokoroAneError>([&] { install(); }), failed("Pinned base packages are incomplete"));
    // Keeping an incomplete list would let later calls find it in place of a new listing.
    EXPECT_FALSE(fs::exists(root() / "base-index-v3.json"));
}

TEST_F(KokoroAneV3AssetsTest, AListingWithoutContentIdsNeverMatches) {
    FakeHub::Options withoutIds;
    // Leaves out the ids that base files are checked against. With nothing to compare, a file
    // counts as wrong and not as unchecked.
    withoutIds.contentIds = false;
    serve({}, withoutIds);
    const auto failure = failureOf<KokoroAneError>([&] { install(); });
    EXPECT_TRUE(failure.starts_with(failed("Checksum mismatch: ANE/KokoroAlbert.mlpackage/"))) << failure;
}

TEST_F(KokoroAneV3AssetsTest, PagedListingsWorkThroughARepositoryOverride) {
    FakeHub::Options paged;
    paged.pageSize = 30;
    serve({}, paged, {{kokoroRepo, "Mirror/kokoro"}});
    // The base is served under both names because the override applies to listings, while file
    // addresses keep the original id.
    hub->addRepository("Mirror/kokoro", base.path(), baseRevision);
    EXPECT_EQ(install(), root());
    EXPECT_EQ(hub->requestsContaining("/api/models/Mirror/kokoro/").size(), 2u);
}

TEST_F(KokoroAneV3AssetsTest, ACancelledInstallKeepsItsFilesAndTheNextCallCompletes) {
    serve();
    FakeHub::Fault stall;
    // The answer hangs before its first byte, which holds the install inside this download until
    // it is cancelled.
    stall.stallAfter = 0;
    hub->scriptFile("ANE-v3/fast/native-source.json", {stall});
    platform::CancellationToken token;
    // Waits until the request has reached the hub, so the cancellation hits a running download and
    // not the steps before it.
    std::jthread canceller([&] {
        while (hub->requestsContaining("native-source.json").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        token.cancel();
    });
    // The exception is kept as a pointer, which isCancellation takes, and is examined after the
    // thread has been joined.
    std::exception_ptr failure;
    try {
        install(KokoroAneVariant::english, token);
    } catch (...) {
        failure = std::current_exception();
    }
    canceller.join();
    EXPECT_TRUE(norvox::RetryPolicy::isCancellation(failure));
    EXPECT_TRUE(fs::exists(root() / "fast/KokoroAlbert_32.mlpackage/Manifest.json"));
    EXPECT_FALSE(fs::exists(root() / "fast/native-source.json"));
    // Without a manifest the folder does not pass for a complete install, while the files fetched
    // so far stay.
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
    const auto before = fileRequests();
    EXPECT_EQ(install(), root());
    EXPECT_TRUE(fs::exists(root() / "manifest.json"));
    // Still one request after two installs: the finished file passed its check and was not fetched
    // again.
    EXPECT_EQ(hub->requestsContaining("/ANE-v3/fast/KokoroAlbert_32.mlpackage/Manifest.json").size(), 1u);
    EXPECT_GT(fileRequests(), before);

    // On a complete root the check before the first file stops a cancelled call.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(
        testsupport::thrown<platform::CancellationError>([&] { install(KokoroAneVariant::english, cancelled); }));
}

/*
 * Runs the PocketTTS downloader against a loopback hub and checks what it fetches, what it leaves
 * out and how it fails. One test calls the path filter directly; the others call the downloader
 * through small fixture helpers with a temporary home folder as cache. They judge a call by three
 * traces: the files in the cache, the log lines and the hub's record of requests. That record
 * grows through a whole test, so a test that expects no traffic either saves the count first or
 * runs before anything is fetched. Later steps often build on the cache that earlier steps filled
 * or damaged, so their order matters.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/SafetensorsBytes.hpp"

#include <gtest/gtest.h>

using norvox::PocketTtsResourceDownloader::shouldSkipAsset;
using testsupport::failureOf;

TEST(PocketTtsResourceDownloader, PackDownloadsSkipWhatThePlacementDoesNotUse) {
    // The names are matched whole, not as prefixes: cond_prefill.mlmodelc is listed, yet
    // cond_prefill_ane.mlmodelc in the same pack is still skipped.
    const std::set<std::string> gpu{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                                    "mimi_decoder.mlmodelc", "constants_bin"};
    struct Case {
        const char* path;
        bool skipped;
    };
    // Being in a listed bundle is not enough: cond_prefill.mlmodelc/constants/x.bin is skipped for
    // its "constants" folder, while constants_bin, a different whole name, is kept. A doubled
    // slash must not shift the parts of the path, so "v2.1//english/constants_bin/..." gives the
    // same answer as with one slash. README.md lies in no pack folder and is kept although the set
    // does not name it.
    const std::vector<Case> table{
        {"v2.1/english/cond_prefill_ane.mlmodelc/coremldata.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.mil", true},
        {"v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin", true},
        {"v2.1/english/constants_bin/tokenizer.model", false},
        {"v2.1/english/constants_bin/alba.safetensors", false},
        {"v2.1/english/constants/bos_emb.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/constants/x.bin", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/.DS_Store", true},
        {"v2.1/english/flowlm.mlpackage", true},
        {"v2.1/english/flowlm.mlpackage/Data/model.mlmodel", true},
        {"v2.1//english/constants_bin/bos_before_voice.bin", false},
        {"README.md", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(shouldSkipAsset(row.path, gpu), row.skipped) << row.path;
}

namespace {

namespace downloader = norvox::PocketTtsResourceDownloader;
namespace fs = std::filesystem;

// A hub serving the PocketTTS repository with the voices "myvoice" and "émilie" in the english pack.
class PocketTtsVoiceDownloads : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The bytes c3 a9 are "é" in UTF-8. The escape ends at the "m" because that is no hex
        // digit; a name going on with a letter from a to f would need the literal split there.
        for (const char* name : {"myvoice", "\xc3\xa9milie"})
            writeRepoFile(std::string("v2.1/english/constants_bin/") + name + ".safetensors",
                          std::string(voiceBytes.begin(), voiceBytes.end()));
        // `hub` can be used only after startHub(), so the repository is added second.
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
        // The cache starts with an empty constants_bin folder, so the first request for a voice
        // has to go to the hub.
        fs::create_directories(root() / "constants_bin");
    }
    fs::path root() const { return home.path() / "Models/pocket-tts/v2.1/english"; }
    // One entry for each of six layers, which is the layer count the loaded snapshot is checked
    // for. As a member initializer it is ready before SetUp() writes the bytes into the
    // repository.
    const std::vector<std::uint8_t> voiceBytes = testsupport::SafetensorsBytes::voice({0, 1, 2, 3, 4, 5}, 1).bytes();
    norvox::PocketTtsVoiceData voice(const std::string& name,
                                     const norvox::ModelHub& through = norvox::ModelHub::standard()) const {
        return downloader::ensureVoice(name, norvox::PocketTtsLanguage::english, root(), through);
    }
};

} // namespace

TEST_F(PocketTtsVoiceDownloads, FetchesAMissingVoiceOnceByItsCleanedName) {
    // The hyphen is dropped before the name is used, so "my-voice" is requested, stored and logged
    // as "myvoice".
    EXPECT_EQ(voice("my-voice").cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(hub->requestsContaining("/resolve/main/v2.1/english/constants_bin/myvoice.safetensors").size(), 1u);
    EXPECT_TRUE(fs::exists(root() / "constants_bin/myvoice.safetensors"));
    EXPECT_TRUE(log.contains("Downloading voice 'myvoice' for english from HuggingFace (myvoice.safetensors)..."));
    EXPECT_TRUE(log.contains("Downloaded voice 'myvoice' (" + std::to_string(voiceBytes.size() / 1024) + " KB)"));

    // From here the count must stand still: "myvoice" is read from the cache, and "---" has
    // nothing left after cleaning and is refused before a request goes out. The error quotes the
    // name as it was given.
    const auto before = hub->requests().size();
    EXPECT_TRUE(voice("myvoice").cacheSnapshot);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { voice("---"); }), "Processing failed: Invalid voice name: ---");
    EXPECT_EQ(hub->requests().size(), before);

    // Letters outside ASCII stay in the name and go out percent-encoded.
    EXPECT_TRUE(voice("\xc3\xa9milie!").cacheSnapshot);
    // Each of the two UTF-8 bytes of "é" is encoded by itself, giving %C3%A9; the "!" is dropped
    // by the cleaning.
    EXPECT_EQ(hub->requestsContaining("/constants_bin/%C3%A9milie.safetensors").size(), 1u);
}

TEST_F(PocketTtsVoiceDownloads, OfflineSendsNothingAndAFailedFetchLeavesNoFile) {
    {
        const auto offline = testsupport::thrown<norvox::DownloadError>([&] { voice("myvoice", offlineHub); });
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->errorCase(), norvox::DownloadError::Case::networkDisabled);
        // An empty record proves the point only because nothing in this test has reached the hub
        // yet, so this part has to come before the fetch of "marius".
        EXPECT_TRUE(hub->requests().empty());
    }

    // The name is valid but the repository has no such voice. The single request shows that this
    // failure is not retried, and no file may stay behind under the name a cached voice would
    // have.
    EXPECT_ANY_THROW(voice("marius"));
    EXPECT_EQ(hub->requestsContaining("/constants_bin/marius.safetensors").size(), 1u);
    EXPECT_FALSE(fs::exists(root() / "constants_bin/marius.safetensors"));
}

namespace {

using norvox::PocketTtsLanguage;
using norvox::PocketTtsModelPlacement;
using norvox::PocketTtsPrecision;

// A hub serving a PocketTTS repository whose english and french_24l packs hold every placement's
// bundles (one placeholder file each), the side files, a package, a "constants" folder and a
// verify.wav; the shared encoder and the reprojection matrix lie at the root.
class PocketTtsPackDownloads : public hubtest::HubTest {
protected:
    void SetUp() override {
        for (const std::string pack : {"english", "french_24l"}) {
            const std::string folder = "v2.1/" + pack + "/";
            // Each placeholder holds its bundle's name, and each side file below holds its own
            // relative path. Log lines with sizes depend on this:
            // "constants_bin/bos_before_voice.bin" has 34 characters, hence "(34 bytes)" in the
            // backfill test.
            for (const char* bundle : {"cond_prefill", "cond_prefill_ane", "flowlm_step", "flowlm_stepv2",
                                       "flowlm_step_ane", "flow_decoder_fused", "mimi_decoder", "mimi_encoderv3"})
                writeRepoFile(folder + bundle + ".mlmodelc/coremldata.bin", bundle);
            for (const char* file : {"constants_bin/tokenizer.model", "constants_bin/bos_before_voice.bin",
                                     "constants/bos_emb.bin", "verify.wav", "flowlm.mlpackage/Data/model.mlmodel"})
                writeRepoFile(folder + file, file);
        }
        // Only the French pack gets this file. It and the matrix are 131072 bytes long, a size the
        // tests look for on disk and in the log.
        writeRepoFile("v2.1/french_24l/constants_bin/speaker_proj_weight.bin", std::string(131072, 'p'));
        writeRepoFile("encoder_recover_pinv.bin", std::string(131072, 'r'));
        writeRepoFile("mimi_encoderv2.mlmodelc/coremldata.bin", "shared encoder");
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
    }
    fs::path ensure(PocketTtsLanguage language, PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                    PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                    const norvox::ModelHub& through = norvox::ModelHub::standard()) const {
        return downloader::ensureModels(language, home.path(), precision, placement, {}, through);
    }
    fs::path repoDir() const { return home.path() / "Models/pocket-tts"; }
    // Counts file downloads only; listings go through "/api/" and are counted apart from these.
    std::size_t fileRequests() const { return hub->requestsContaining("/resolve/").size(); }
};

} // namespace

TEST_F(PocketTtsPackDownloads, DownloadsOnlyWhatThePlacementUses) {
    const auto root = ensure(PocketTtsLanguage::english);
    EXPECT_EQ(root, repoDir() / "v2.1/english");
    for (const char* kept : {"cond_prefill.mlmodelc/coremldata.bin", "flowlm_step.mlmodelc/coremldata.bin",
                             "flow_decoder_fused.mlmodelc/coremldata.bin", "mimi_decoder.mlmodelc/coremldata.bin",
                             "constants_bin/tokenizer.model", "constants_bin/bos_before_voice.bin"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    for (const char* left : {"cond_prefill_ane.mlmodelc", "flowlm_stepv2.mlmodelc", "mimi_encoderv3.mlmodelc",
                             "constants", "verify.wav", "flowlm.mlpackage"})
        EXPECT_FALSE(fs::exists(root / left)) << left;
    EXPECT_TRUE(log.contains("Downloading PocketTTS english (fp16) language pack from HuggingFace (v2.1/english)..."));
    EXPECT_FALSE(fs::exists(repoDir() / "encoder_recover_pinv.bin")); // six-layer packs need no reprojection

    // The pack has no pocket_state.mlmodelc, so the stateful placement cannot be served.
    const auto missing = testsupport::thrown<norvox::PocketTTSError>(
        [&] { ensure(PocketTtsLanguage::english, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState); });
    // Stops the test here if nothing was thrown, since the lines below dereference the result.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), norvox::PocketTTSError::Case::modelNotFound);
    // The message is matched in two pieces, leaving the text between the opening bracket and the
    // second bundle name open. The second piece ends with the place in the cache where the bundle
    // is expected.
    EXPECT_NE(std::string(missing->what())
                  .find("pocket_state.mlmodelc is required for the `.aneState` placement but "
                        "is not published upstream. Install the Trial 23 multifunction "
                        "artifact ("),
              std::string::npos);
    EXPECT_NE(std::string(missing->what())
                  .find(", pocket_flowlm_mf_state.mlmodelc) at " + (root / "pocket_state.mlmodelc").string() + "."),
              std::string::npos);
}

TEST_F(PocketTtsPackDownloads, CachedPacksAreTidiedAndBackFilledFileByFile) {
    const auto root = ensure(PocketTtsLanguage::english);
    fs::remove(root / "constants_bin/bos_before_voice.bin");
    // Both counts are taken after the first download, so the next call shows its own traffic: no
    // new listing and one file. The removed file then has two requests in all, one from the
    // download and one from the backfill.
    const auto listings = hub->requestsContaining("/api/").size();
    const auto files = fileRequests();
    EXPECT_EQ(ensure(PocketTtsLanguage::english), root);
    EXPECT_EQ(hub->requestsContaining("/api/").size(), listings);
    EXPECT_EQ(fileRequests(), files + 1);
    EXPECT_EQ(hub->requestsContaining("/resolve/main/v2.1/english/constants_bin/bos_before_voice.bin").size(), 2u);
    EXPECT_TRUE(log.contains("PocketTTS english (fp16) models found in cache"));
    EXPECT_TRUE(log.contains("Backfilling bos_before_voice.bin for cached english pack..."));
    EXPECT_TRUE(log.contains("Wrote bos_before_voice.bin (34 bytes)"));

    // Keeping int8 removes the fp16 flow-LM once its own variant is in the cache.
    fs::create_directories(root / "flowlm_stepv2.mlmodelc");
    // This step comes last because it takes flowlm_step.mlmodelc out of the cache, which the fp16
    // call above counts on finding there.
    EXPECT_EQ(ensure(PocketTtsLanguage::english, PocketTtsPrecision::int8), root);
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(log.contains("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
}

TEST_F(PocketTtsPackDownloads, TwentyFourLayerPacksFetchTheProjectionFilesAndOnlyLogTheirFailures) {
    const auto root = ensure(PocketTtsLanguage::french24L);
    // The matrix is stored beside the version folders, not inside the pack as
    // speaker_proj_weight.bin is.
    EXPECT_EQ(fs::file_size(repoDir() / "encoder_recover_pinv.bin"), 131072u);
    EXPECT_TRUE(log.contains("Wrote encoder_recover_pinv.bin (131072 bytes)"));

    fs::remove(root / "constants_bin/speaker_proj_weight.bin");
    fs::remove(repoDir() / "encoder_recover_pinv.bin");
    // Each file gets a single fault, used up by the next request for it. The call below therefore
    // fails for both files and still returns the pack folder, while the call after that gets the
    // file.
    hub->scriptFile("v2.1/french_24l/constants_bin/speaker_proj_weight.bin",
                    {testsupport::FakeHub::Fault::withStatus(404)});
    hub->scriptFile("encoder_recover_pinv.bin", {testsupport::FakeHub::Fault::withStatus(404)});
    EXPECT_EQ(ensure(PocketTtsLanguage::french24L), root);
    EXPECT_TRUE(log.contains("No speaker_proj_weight.bin for french_24l ("));
    EXPECT_TRUE(log.contains("Failed to fetch encoder_recover_pinv.bin: "));
    EXPECT_FALSE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));

    // An earlier failure is not remembered: the missing file is tried again on the next call and
    // written.
    EXPECT_EQ(ensure(PocketTtsLanguage::french24L), root);
    EXPECT_EQ(fs::file_size(root / "constants_bin/speaker_proj_weight.bin"), 131072u);
    EXPECT_TRUE(log.contains("Backfilled speaker_proj_weight.bin for french_24l (131072 bytes)"));
}

TEST_F(PocketTtsPackDownloads, OfflineSendsNoRequestAtAll) {
    const auto root = ensure(PocketTtsLanguage::french24L);
    fs::remove(root / "constants_bin/bos_before_voice.bin");
    fs::remove(repoDir() / "encoder_recover_pinv.bin");
    const auto fp16 = PocketTtsPrecision::fp16;
    const auto gpu = PocketTtsModelPlacement::gpu;
    // Taken once the French pack is cached and two of its files are removed, so the offline calls
    // have something to look for.
    const auto before = hub->requests().size();
    // The pack itself is cached, so the two missing files cost only a log line each and the folder
    // is still returned.
    EXPECT_EQ(ensure(PocketTtsLanguage::french24L, fp16, gpu, offlineHub), root);
    EXPECT_TRUE(log.contains("Failed to backfill bos_before_voice.bin for french_24l: "));
    EXPECT_TRUE(log.contains("Failed to fetch encoder_recover_pinv.bin: "));
    // The English pack was never downloaded in this test, so without the network there is nothing
    // to return and the error reaches the caller.
    const auto pack =
        testsupport::thrown<norvox::DownloadError>([&] { ensure(PocketTtsLanguage::english, fp16, gpu, offlineHub); });
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->errorCase(), norvox::DownloadError::Case::networkDisabled);
    EXPECT_EQ(hub->requests().size(), before);
}

TEST_F(PocketTtsPackDownloads, MimiEncodersAreFetchedOnceAndThePacksOwnFallsBackQuietly) {
    // No pack has been downloaded here, so both encoders are fetched without one. The shared
    // encoder lands at the repository's root, the pack's own inside its language folder.
    EXPECT_EQ(downloader::ensureMimiEncoder(home.path()), repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(repoDir() / "mimi_encoderv2.mlmodelc/coremldata.bin"));
    const auto english = downloader::ensurePackMimiEncoder(PocketTtsLanguage::english, home.path());
    EXPECT_EQ(english, repoDir() / "v2.1/english/mimi_encoderv3.mlmodelc");
    EXPECT_TRUE(log.contains("Downloading per-language Mimi encoder for english voice cloning..."));

    // Both encoders are now in the cache, and asking for them again must not even list the
    // repository.
    const auto before = hub->requests().size();
    EXPECT_EQ(downloader::ensureMimiEncoder(home.path()), repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(log.contains("Mimi encoder found in cache"));
    EXPECT_EQ(downloader::ensurePackMimiEncoder(PocketTtsLanguage::english, home.path()), english);
    EXPECT_EQ(hub->requests().size(), before);

    // A pack the hub cannot list falls back with a warning; a cancelled download is thrown.
    hub->scriptListing("v2.1/french_24l/mimi_encoderv3.mlmodelc", {testsupport::FakeHub::Fault::withStatus(404)});
    // The failure comes back as an empty optional instead of an exception, so the caller can go on
    // with the shared encoder.
    EXPECT_EQ(downloader::ensurePackMimiEncoder(PocketTtsLanguage::french24L, home.path()), std::nullopt);
    EXPECT_TRUE(log.contains("Failed to fetch per-language Mimi encoder for french_24l: "));
    EXPECT_TRUE(log.contains(". Falling back to the shared encoder + reprojection (#793)."));
    const platform::CancellationToken cancelled;
    cancelled.cancel();
    try {
        // French is used because its encoder is still not cached after the failure above, which
        // leaves a download to cancel. The token is cancelled before the call starts.
        downloader::ensurePackMimiEncoder(PocketTtsLanguage::french24L, home.path(), norvox::ModelHub::standard(),
                                          cancelled);
        ADD_FAILURE() << "a cancelled download returned";
    } catch (...) {
        // The type of the exception is left open; only its being recognised as a cancellation
        // counts. std::current_exception() yields it only inside the handler.
        EXPECT_TRUE(norvox::RetryPolicy::isCancellation(std::current_exception()));
    }
}

TEST_F(PocketTtsPackDownloads, APackEncoderStillIncompleteIsDownloadedOnceMoreThenGivenUp) {
    // A listed ".partial" file marks the bundle incomplete however often it is fetched.
    writeRepoFile("v2.1/french_24l/mimi_encoderv3.mlmodelc/weights/weight.bin.partial", "cut");
    // The extra file was added after the hub started, so the test relies on the hub listing the
    // folder as it is at the time of the request.
    EXPECT_EQ(downloader::ensurePackMimiEncoder(PocketTtsLanguage::french24L, home.path()), std::nullopt);
    // Two requests mean one for the first download and one after the bundle was cleared. The exact
    // count also guards against an endless loop, since this bundle never becomes complete.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/v2.1/french_24l/mimi_encoderv3.mlmodelc/coremldata.bin").size(),
              2u);
    EXPECT_TRUE(log.contains("Per-language Mimi encoder bundle for french_24l is corrupt after resume; clearing and "
                             "re-downloading once..."));
    EXPECT_TRUE(log.contains("Per-language Mimi encoder unavailable or incomplete for french_24l; falling back to the "
                             "shared encoder + reprojection (#793)."));
}

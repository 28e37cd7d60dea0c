/*
 * Runs whole-model and single-subfolder downloads against a local fake hub and checks the files
 * left on disk, the requests received, the log and the errors. A typical test writes files into
 * the repository folder, starts the hub, points the repository at it with serveAs, scripts faults
 * for chosen files and then downloads into Models under the test home. The later tests interrupt a
 * download, change a file in the middle of it or give it bad listings, and check what it keeps,
 * refuses or fetches again.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/FakeModels.hpp"

#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using hubtest::payload;
using hubtest::pinned;
using norvox::DownloadError;
using norvox::ModelHub;
using norvox::Repo;
using testsupport::FakeHub;
namespace fs = std::filesystem;

namespace {

constexpr const char* vadBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

class ModelHubDownloadTest : public hubtest::HubTest {
protected:
    // Serves the test repository as `repo`'s hub repository.
    void serveAs(Repo repo) {
        // The override is keyed by the remote path, so a test can pass the real Repo value to the
        // download while the requests go to the test repository.
        norvox::ModelRegistry::setRepoOverrides({{norvox::remotePath(repo), hubtest::repoPath}});
    }

    // Writes a small compiled model into the repository, at its root when folder is empty. The
    // name is given without the .mlmodelc suffix that the stored bundle carries, as vadBundle
    // shows.
    void writeBundle(const std::string& folder, const std::string& name) {
        fs::create_directories(this->repo.path() / folder);
        testsupport::FakeModel("identity")
            .input("x", "float32", {1, 2})
            .output("y", "float32", {1, 2})
            .writeCompiled(this->repo.path() / folder, name);
    }

    fs::path models() const { return home.path() / "Models"; }
    std::string text(const fs::path& file) const { return platform::files::readText(file); }
};

} // namespace

TEST_F(ModelHubDownloadTest, AModelDownloadFetchesTheRequiredFilesOnly) {
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    writeRepoFile("weights/big file.bin", payload(3000));
    writeRepoFile("empty.txt", "");
    writeRepoFile("README.md", "not wanted");
    writeRepoFile("Unused.mlmodelc/coremldata.bin", "{}");
    startHub();
    serveAs(Repo::vad);
    std::vector<double> fractions;
    norvox::ModelDownloadOptions options;
    // These names are fetched beside the bundle the repository itself requires. README.md and
    // Unused.mlmodelc are in neither set, so they must stay on the hub.
    options.additionalModelNames = {"weights/big file.bin", "empty.txt"};
    options.progressHandler = [&](const norvox::DownloadProgress& p) { fractions.push_back(p.fractionCompleted()); };

    ModelHub::download(Repo::vad, models(), options);
    const auto folder = models() / "silero-vad";
    EXPECT_TRUE(fs::exists(folder / vadBundle / "coremldata.bin"));
    EXPECT_EQ(text(folder / "weights/big file.bin"), payload(3000));
    EXPECT_EQ(fs::file_size(folder / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(folder / "Unused.mlmodelc"));
    // No revision is pinned here, so the folder gets no marker; the pinned test below expects one.
    EXPECT_FALSE(fs::exists(folder / norvox::ModelCache::revisionMarker));
    // The space in the file name has to reach the hub as %20.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/weights/big%20file.bin").size(), 1u);
    // The empty file exists on disk although the hub never saw a request for it.
    EXPECT_TRUE(hub->requestsContaining("empty.txt").empty());
    EXPECT_TRUE(log.contains("Found 3 files to download"));
    EXPECT_TRUE(log.contains("Downloaded all required models for silero-vad"));
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.front(), 0.0);
    // A model download by itself ends at one half, unlike a subdirectory download, whose last
    // fraction is 1.0.
    EXPECT_EQ(fractions.back(), 0.5);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    // A second run trusts what is there: no file is requested again.
    auto fetched = hub->requestsContaining("/resolve/").size();
    ModelHub::download(Repo::vad, models(), options);
    EXPECT_EQ(hub->requestsContaining("/resolve/").size(), fetched);
}

TEST_F(ModelHubDownloadTest, AFileWhoseBytesDifferFromItsListedDigestIsFetchedAgain) {
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    writeRepoFile("blob.bin", payload(2000));
    startHub();
    serveAs(Repo::vad);
    FakeHub::Fault spliced;
    spliced.content = payload(2000, 'Q'); // right size, wrong bytes
    // The script holds a single fault: the first request gets the wrong bytes and the second the
    // real file, which makes the two requests counted below. Since the length is right, only the
    // digest can trigger that second request.
    hub->scriptFile("blob.bin", {spliced});
    norvox::ModelDownloadOptions options;
    options.additionalModelNames = {"blob.bin"};
    ModelHub::download(Repo::vad, models(), options);
    EXPECT_EQ(text(models() / "silero-vad/blob.bin"), payload(2000));
    EXPECT_EQ(hub->requestsContaining("blob.bin").size(), 2u);
    EXPECT_TRUE(log.contains("Download attempt 1 for blob.bin failed: Downloaded artifact for blob.bin is invalid "
                             "(content does not match the listed SHA-256); refusing to cache it."));
}

TEST_F(ModelHubDownloadTest, ASubfolderRepositoryFindsPlainFilesAtTheRoot) {
    for (const char* name : {"streaming_encoder", "decoder", "joint_decision"})
        writeBundle("160ms", name);
    // A bundle of the same name in a sibling folder: the 160ms download must not take it, nor even
    // list its folder.
    writeBundle("320ms", "decoder");
    // The vocabulary lies at the repository root, not in 160ms, yet it has to end up in the local
    // 160ms folder beside the bundles.
    writeRepoFile("vocab.json", R"({"0":"a"})");
    startHub();
    serveAs(Repo::parakeetEou160);
    ModelHub::download(Repo::parakeetEou160, models());
    const auto folder = models() / "parakeet-eou-streaming/160ms";
    EXPECT_TRUE(fs::exists(folder / "decoder.mlmodelc/coremldata.bin"));
    EXPECT_EQ(text(folder / "vocab.json"), R"({"0":"a"})");
    EXPECT_TRUE(hub->requestsContaining("320ms").empty());
    // The search text also matches listings of subfolders, whose targets go on after "/tree/main",
    // so the count below keeps only the targets that end there.
    auto rootListings = hub->requestsContaining("/tree/main");
    EXPECT_EQ(std::count_if(rootListings.begin(), rootListings.end(),
                            [](const auto& request) { return request.target.ends_with("/tree/main"); }),
              1); // the root fallback, for vocab.json
}

TEST_F(ModelHubDownloadTest, AnUnmarkedFolderOfAPinnedRevisionIsAdopted) {
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    startHub();
    // Registers the same files under the pinned revision, so that requests for that revision find
    // them.
    hub->addRepository(hubtest::repoPath, repo.path(), pinned);
    serveAs(Repo::vad);
    norvox::ModelRegistry::setRevisionOverrides({{norvox::remotePath(Repo::vad), pinned}});
    const auto folder = models() / "silero-vad";
    fs::create_directories(folder);
    // The local folder holds a true copy of the bundle but no marker, plus one file that the
    // repository does not have.
    fs::copy(repo.path() / vadBundle, folder / vadBundle, fs::copy_options::recursive);
    platform::files::writeAtomically(folder / "stale.bin", "old");

    ModelHub::download(Repo::vad, models());
    // Adoption keeps the matching bundle without fetching it, removes the stray file and writes
    // the marker, which holds the revision followed by a newline.
    EXPECT_TRUE(hub->requestsContaining("/resolve/").empty());
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_EQ(text(folder / norvox::ModelCache::revisionMarker), std::string(pinned) + "\n");
}

TEST_F(ModelHubDownloadTest, OfflineModeAndUnsafeNamesTouchNothing) {
    startHub();
    {
        norvox::ModelDownloadOptions offline;
        offline.hub = &offlineHub;
        norvox::SubdirectoryDownloadOptions offlineFolder;
        offlineFolder.hub = &offlineHub;
        // The error is caught by hand because its operation text is checked too: it names the
        // repository, and for a subdirectory also the folder.
        try {
            ModelHub::download(Repo::vad, models(), offline);
            FAIL();
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.operation(), "download(silero-vad)");
        }
        try {
            ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), offlineFolder);
            FAIL();
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.operation(), "download(kokoro/voices)");
        }
    }
    norvox::ModelDownloadOptions hostile;
    // Joined to a folder, this variant would climb out of the models directory. It is refused as
    // an invalid argument, not as a download error.
    hostile.variant = "../../outside";
    EXPECT_THROW(ModelHub::download(Repo::sortformer, models(), hostile), std::invalid_argument);
    // The refusals come before any work: the models directory was never created and the hub saw no
    // request, not even for a listing.
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ModelHubDownloadTest, ASubdirectoryDownloadsInParallelUpToTheLimit) {
    for (int i = 0; i < 8; ++i)
        writeRepoFile("voices/v" + std::to_string(i) + ".bin", payload(4096));
    writeRepoFile("voices/skip.me", "x");
    writeRepoFile("other/o.bin", "o");
    startHub();
    serveAs(Repo::kokoro);
    // Every answer waits at one gate until the limit's worth of transfers is under way at once.
    auto gate = std::make_shared<FakeHub::Gate>();
    for (int i = 0; i < 8; ++i)
        hub->scriptFile("voices/v" + std::to_string(i) + ".bin", {FakeHub::Fault::heldAt(gate)});
    // Progress may be reported from several transfers at once, so the handler appends under a
    // lock. The plain read of fractions at the end is fine because the download thread has been
    // joined by then.
    std::mutex mutex;
    std::vector<double> fractions;
    norvox::SubdirectoryDownloadOptions options;
    options.shouldSkip = [](const std::string& path) { return path.ends_with(".me"); };
    options.progressHandler = [&](const norvox::DownloadProgress& p) {
        std::lock_guard lock(mutex);
        fractions.push_back(p.fractionCompleted());
    };
    // An exception that left the thread function would end the process, so it is carried over to
    // the test thread and checked there.
    std::exception_ptr failure;
    std::thread download([&] {
        try {
            ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), options);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The result is only stored here. A failed ASSERT returns from the test at once, and
    // destroying a thread that was not joined ends the process, so the gate is released and the
    // thread joined before anything is asserted.
    const bool limitReached = gate->waitUntilReached(30s, 4);
    gate->release();
    download.join();
    ASSERT_TRUE(limitReached);
    ASSERT_FALSE(failure);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(text(models() / ("voices/v" + std::to_string(i) + ".bin")), payload(4096));
    // The subfolder lands directly under the given directory, with no folder for the repository in
    // between.
    EXPECT_FALSE(fs::exists(models() / "voices/skip.me"));
    // The hub counts an answer until its last bytes go out, before the client can have them
    // all: never more than the client's own count.
    EXPECT_EQ(hub->peakInFlight(), 4u);
    // The total is 8: the skipped file and the one outside voices are not counted.
    EXPECT_TRUE(log.contains("Downloaded 5/8 voices files"));
    EXPECT_TRUE(log.contains("Downloaded voices from kokoro"));
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(ModelHubDownloadTest, TheFirstFailureOfASubdirectoryDownloadEndsIt) {
    for (int i = 0; i < 6; ++i)
        writeRepoFile("voices/v" + std::to_string(i) + ".bin", payload(100));
    startHub();
    serveAs(Repo::kokoro);
    // Only the first request for this file fails. A retry would get the real file, so the error
    // expected below also shows that a 404 is not retried.
    hub->scriptFile("voices/v2.bin", {FakeHub::Fault::withStatus(404, "{}")});
    norvox::SubdirectoryDownloadOptions options;
    // Zero is raised to one transfer at a time. That fixes the order: v0 and v1 are stored when v2
    // fails, and v3 has not been started.
    options.config.maxConcurrentFiles = 0; // one at a time
    try {
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), options);
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::downloadFailed);
        EXPECT_EQ(error.path(), "voices/v2.bin");
        // The 404 says "not found" with the file's address.
        EXPECT_NE(std::string(error.what()).find("not found at http"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("/voices/v2.bin (HTTP 404)"), std::string::npos) << error.what();
    }
    EXPECT_EQ(hub->peakInFlight(), 1u);
    EXPECT_TRUE(fs::exists(models() / "voices/v1.bin"));
    EXPECT_FALSE(fs::exists(models() / "voices/v3.bin"));

    // The second run goes on from what the first one stored: v1 is not requested again, and the
    // files from v2 on are fetched now that the fault is used up.
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), options);
    EXPECT_EQ(hub->requestsContaining("voices/v1.bin").size(), 1u);
    EXPECT_TRUE(fs::exists(models() / "voices/v5.bin"));
}

TEST_F(ModelHubDownloadTest, ClearingCaches) {
    // Clearing one repository whose folder does not exist is an error, whereas clearing all
    // caches, further down, accepts that there is nothing to remove.
    EXPECT_THROW(ModelHub::clearCache(Repo::vad, models()), platform::PlatformError);
    fs::create_directories(models() / "silero-vad/x");
    ModelHub::clearCache(Repo::vad, models());
    EXPECT_FALSE(fs::exists(models() / "silero-vad"));

    const auto root = home.dataHome() / "Norvox/Models/kokoro";
    fs::create_directories(root);
    fs::create_directories(home.path() / ".cache/norvox/tts");
    // This call takes no directory. It removes the two default locations, which lie under the
    // test's own home here.
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(home.dataHome() / "Norvox/Models"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache/norvox"));
    // Both locations are already gone, yet the call succeeds and logs its message again, hence the
    // two messages.
    ModelHub::clearAllCaches();
    EXPECT_EQ(log.messagesContaining("All model caches cleared").size(), 2u);
}

TEST_F(ModelHubDownloadTest, AfterAnIncompletePurgePresentFilesAreFetchedAgain) {
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    startHub();
    serveAs(Repo::vad);
    const auto manifest = models() / "silero-vad" / vadBundle / "coremldata.bin";
    fs::create_directories(manifest.parent_path());
    // The file has the right name but the wrong content. By default a file that is present is kept
    // without a request, so these bytes would stay in the bundle.
    platform::files::writeAtomically(manifest, "left over by a purge that failed");
    norvox::ModelDownloadOptions options;
    // Makes the download fetch files again even though they are present.
    options.replaceExistingFiles = true;
    ModelHub::download(Repo::vad, models(), options);
    EXPECT_EQ(text(manifest), text(repo.path() / vadBundle / "coremldata.bin"));
}

TEST_F(ModelHubDownloadTest, AResumeAnsweredFromAChangedFileIsNeverKeptSpliced) {
    // Half of version 1 waits with its validator when the file changes; the server ignores
    // If-Range and answers the rest from version 2. Without content ids the file comes whole;
    // with them, version 2 is not the listed file and is refused.
    const auto v1 = payload(65536, 'a');
    const auto v2 = payload(65536, 'N');
    for (bool contentIds : {false, true}) {
        SCOPED_TRACE(contentIds);
        // Each pass starts from an empty models folder and puts version 1 back, since the pass
        // before left version 2 in the repository.
        fs::remove_all(models());
        writeBundle("", "silero-vad-unified-256ms-v6.2.1");
        writeRepoFile("weight.bin", v1);
        FakeHub::Options served;
        served.contentIds = contentIds;
        startHub(served);
        serveAs(Repo::vad);
        auto gate = std::make_shared<FakeHub::Gate>();
        auto ignoring = FakeHub::Fault::heldAt(gate);
        ignoring.ignoreIfRange = true;
        // The first request breaks off after 32768 of 65536 bytes; the second, which resumes from
        // there, is held at the gate.
        hub->scriptFile("weight.bin", {FakeHub::Fault::dropAfterBytes(32768), ignoring});
        norvox::ModelDownloadOptions options;
        options.additionalModelNames = {"weight.bin"};
        std::optional<DownloadError> failure;
        // The download runs on its own thread so that this one can change the file while the
        // resumed answer is held.
        std::thread download([&] {
            failure = testsupport::thrown<DownloadError>([&] { ModelHub::download(Repo::vad, models(), options); });
        });
        const bool reached = gate->waitUntilReached();
        // Once the gate is reached, the first half of version 1 has been received and the resume
        // is waiting. Changing the file now, before the release, makes the second half come from
        // version 2.
        writeRepoFile("weight.bin", v2);
        gate->release();
        download.join();
        ASSERT_TRUE(reached);

        const auto stored = models() / "silero-vad/weight.bin";
        const auto requests = hub->requestsContaining("weight.bin");
        ASSERT_GE(requests.size(), 3u);
        // The resume starts at byte 32768, the first one not yet received.
        EXPECT_EQ(requests[1].header("Range"), "bytes=32768-");
        EXPECT_FALSE(requests[2].header("Range")); // the partial of version 1 was discarded
        EXPECT_TRUE(log.contains("partial answer is of another version than the partial file"));
        if (contentIds) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->reason(), "content does not match the listed SHA-256");
            EXPECT_FALSE(fs::exists(stored));
            // The partial file has to go as well, or a later run would resume from bytes that are
            // not the listed file's.
            EXPECT_FALSE(fs::exists(stored.string() + ".partial"));
        } else {
            EXPECT_FALSE(failure) << failure->what();
            // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of
            // 65536 characters.
            EXPECT_TRUE(text(stored) == v2) << "spliced";
        }
    }
}

TEST_F(ModelHubDownloadTest, AListedFileWithoutAUsableSizeIsRefusedBeforeAnythingIsWritten) {
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    startHub();
    serveAs(Repo::kokoro);
    // This hub does its file work through the counting file system, so the test can prove that
    // nothing was written. It carries its own repository override, because serveAs changes only
    // the process-wide registry.
    platform::files::FaultInjectingFileSystem files;
    const ModelHub counted(files,
                           {.registry = {.repoOverrides = {{norvox::remotePath(Repo::kokoro), hubtest::repoPath}}}});
    // Each would be an endless body: nothing bounds a file without a size.
    for (const char* size :
         {"", R"(,"size":-5)", R"(,"size":4611686018427387904)", R"(,"size":1e300)", R"(,"size":3145728.5)"}) {
        SCOPED_TRACE(size);
        // Each text is put before the closing brace of the entry, so the second case gives
        // {"type":"file","path":"voices/endless.bin","size":-5}.
        hub->overrideListing(
            "voices", {{std::string(R"([{"type":"file","path":"voices/endless.bin")") + size + "}]", std::nullopt}});
        norvox::SubdirectoryDownloadOptions options;
        options.hub = &counted;
        const auto error = hubtest::downloadErrorOf(
            [&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), options); }, "the download");
        EXPECT_STREQ(error.what(), "Listing entry \"voices/endless.bin\" is invalid (no size: a whole number of bytes "
                                   "from 0 to 9007199254740992 is needed to bound the file); refusing to download "
                                   "from this listing.");
    }
    // Checked after the loop, so the zero covers all five listings.
    EXPECT_EQ(files.count(platform::files::FaultInjectingFileSystem::Operation::write), 0u);
    EXPECT_TRUE(hub->requestsContaining("/resolve/").empty());

    // The model download refuses such a listing alike, before it writes.
    serveAs(Repo::vad);
    // The listing offers the required bundle as a directory and the additional file without a
    // size, so the refusal has to come from the file's entry.
    hub->overrideListing("", {{R"([{"type":"directory","path":")" + std::string(vadBundle) +
                                   R"("},{"type":"file","path":"weight.bin"}])",
                               std::nullopt}});
    norvox::ModelDownloadOptions options;
    options.additionalModelNames = {"weight.bin"};
    const auto error =
        hubtest::downloadErrorOf([&] { ModelHub::download(Repo::vad, models(), options); }, "the model download");
    EXPECT_EQ(error.path(), "\"weight.bin\"");
    EXPECT_TRUE(hub->requestsContaining("/resolve/").empty());
}

TEST_F(ModelHubDownloadTest, AKillAtAnyStepOfADownloadLeavesNothingBehindForTheNextRun) {
    using platform::files::FaultInjectingFileSystem;
    using Operation = FaultInjectingFileSystem::Operation;
    writeBundle("", "silero-vad-unified-256ms-v6.2.1");
    writeRepoFile("w.bin", payload(20000));
    startHub();
    hub->addRepository(hubtest::repoPath, repo.path(), pinned); // so that the folder gets a marker
    serveAs(Repo::vad);
    norvox::ModelRegistry::setRevisionOverrides({{norvox::remotePath(Repo::vad), pinned}});
    // The recording and killed hubs get the overrides through their own settings. The process-wide
    // ones set above serve the recovery run, whose options name no hub.
    const norvox::HubRegistry::Settings registry{.repoOverrides = {{norvox::remotePath(Repo::vad), hubtest::repoPath}},
                                                 .revisionOverrides = {{norvox::remotePath(Repo::vad), pinned}}};
    norvox::ModelDownloadOptions options;
    options.additionalModelNames = {"w.bin"};
    // Collects the relative names of files and directories alike, so a leftover temporary file or
    // an empty folder shows up as a difference. Contents are not compared, which is why w.bin is
    // read separately below.
    const auto tree = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(models()))
            names.insert(fs::relative(entry.path(), models()).string());
        return names;
    };
    // An undisturbed run records its file operations in order; their positions serve as the kill
    // points below.
    FaultInjectingFileSystem recorded;
    const ModelHub recording(recorded, {.registry = registry});
    auto run = options;
    run.hub = &recording;
    ModelHub::download(Repo::vad, models(), run);
    const auto complete = tree();
    ASSERT_TRUE(complete.contains("silero-vad/" + std::string(norvox::ModelCache::revisionMarker)));

    // A kill before each operation that changes the disk (one before a read or a look at a
    // file leaves the disk as the kill before it did).
    const auto events = recorded.events();
    for (std::size_t step = 0; step < events.size(); ++step) {
        const auto operation = events[step].operation;
        if (operation == Operation::read || operation == Operation::status || operation == Operation::resolve ||
            operation == Operation::list || operation == Operation::lock || operation == Operation::availableSpace) {
            continue;
        }
        SCOPED_TRACE(std::to_string(step) + ": " + std::string(name(operation)) + " " + events[step].path.string());
        // A position from the recording fits the killed run only if that run starts from the same
        // state, so the folder is emptied first.
        fs::remove_all(models());
        FaultInjectingFileSystem files;
        // The operations before this position take effect and the run breaks at it: with step 3,
        // operations 0 to 2 have been done.
        files.crashAfter(step);
        const ModelHub killed(files, {.registry = registry});
        run.hub = &killed;
        try {
            ModelHub::download(Repo::vad, models(), run);
        } catch (const std::exception&) {
            // Killed: what it left is for the next run.
        }
        // The next run uses the ordinary file system on whatever the killed one left behind.
        ModelHub::download(Repo::vad, models(), options);
        // Equality works both ways: nothing may be missing, the marker included, and nothing extra
        // may remain.
        EXPECT_EQ(tree(), complete);
        EXPECT_EQ(text(models() / "silero-vad/w.bin"), payload(20000));
    }
}

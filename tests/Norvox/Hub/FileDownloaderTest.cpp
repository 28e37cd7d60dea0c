/*
 * Runs the file downloader against a local fake hub whose answers are scripted per file, and
 * checks what reaches the disk and which requests were sent. A transfer writes to a partial file
 * and keeps the server's validator beside it; a later attempt uses both to ask for the missing
 * range. The tests share that pair of paths, the recorded sleeps and the captured log. Their
 * common concern is that bytes of two versions are never joined, whatever the server answers and
 * wherever a disk fault or crash falls.
 */
#include "Norvox/Hub/FileDownloader.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/StreamingDownloadDelegate.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"

#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;
using hubtest::payload;
using norvox::DownloadError;
using norvox::FileDownloader;
using platform::files::FaultInjectingFileSystem;
using testsupport::FakeHub;
namespace fs = std::filesystem;

namespace {

// The tests place a partial file and a validator on disk by hand to imitate an earlier interrupted
// run, so both paths must match what the downloader derives from options.partialFile.
class FileDownloaderTest : public hubtest::HubTest {
protected:
    FileDownloader::Options optionsFor(const std::string& path, std::int64_t size) {
        FileDownloader::Options options(platform::net::Request(*platform::net::Url::parse(resolveAddress(path))),
                                        platform::files::FileSystem::standard());
        options.request.timeoutInterval = 30;
        // The authorization is put on the request here, so a test that needs a token sets the
        // environment before it asks for options.
        norvox::HFClient::authorize(options.request);
        options.path = path;
        options.expectedSize = size;
        options.partialFile = partial();
        return options;
    }
    // This is also the path a successful download returns; moving the file to its final name is
    // left to the caller.
    fs::path partial() const { return local.path() / "file.bin.partial"; }
    // The name ends in .etag, but the file can also hold a Last-Modified date.
    fs::path validator() const { return local.path() / "file.bin.partial.etag"; }

    DownloadError downloadError(const FileDownloader::Options& options) {
        return hubtest::downloadErrorOf([&] { FileDownloader::download(options); }, "the download");
    }
};

} // namespace

TEST_F(FileDownloaderTest, ADroppedTransferResumesWithRangeAndIfRange) {
    const auto content = payload(10000);
    writeRepoFile("file.bin", content);
    startHub();
    // One fault is scripted, so only the first request is cut off; the second is answered
    // normally.
    hub->scriptFile("file.bin", {FakeHub::Fault::dropAfterBytes(6000)});

    auto result = FileDownloader::download(optionsFor("file.bin", 10000));
    EXPECT_EQ(result, partial());
    EXPECT_EQ(platform::files::readText(result), content);
    // The validator serves only to resume, so it goes once the file is complete.
    EXPECT_FALSE(fs::exists(validator()));
    auto requests = hub->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    // Bytes 0 to 5999 are on disk, so the open range starts at 6000.
    EXPECT_EQ(requests[1].header("Range"), "bytes=6000-");
    ASSERT_TRUE(requests[1].header("If-Range"));
    // A strong ETag starts with a quote; a weak one would start with W/ and must not be used in
    // If-Range.
    EXPECT_TRUE(requests[1].header("If-Range")->starts_with("\""));
    EXPECT_EQ(sleeper.durations(), std::vector<std::chrono::nanoseconds>{1s});
    EXPECT_TRUE(log.contains("Resuming file.bin from byte 6000 (attempt 2)"));
}

TEST_F(FileDownloaderTest, AChangedValidatorRestartsFromZero) {
    const auto content = payload(5000, 'k');
    writeRepoFile("file.bin", content);
    startHub();
    platform::files::writeAtomically(partial(), payload(3000, 'o'));
    // The stored text ends with a line feed, which must be gone from the If-Range header checked
    // below.
    platform::files::writeAtomically(validator(), "\"stale\"\n");

    auto result = FileDownloader::download(optionsFor("file.bin", 5000));
    EXPECT_EQ(platform::files::readText(result), content);
    auto requests = hub->requests();
    // One request is enough: If-Range does not match, so the server sends the whole file in the
    // same answer, and it replaces the 3000 old bytes instead of following them.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=3000-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"stale\"");
}

TEST_F(FileDownloaderTest, ARefusedRangeDeletesThePartialAndStartsOver) {
    const auto content = payload(4000);
    writeRepoFile("file.bin", content);
    startHub();
    platform::files::writeAtomically(partial(), payload(1000));
    platform::files::writeAtomically(validator(), "\"v\"");
    hub->scriptFile("file.bin", {FakeHub::Fault::withStatus(416)});

    auto options = optionsFor("file.bin", 4000);
    // With a single attempt the 416 comes out as an error; otherwise a retry would hide it.
    options.maxAttempts = 1;
    auto error = downloadError(options);
    EXPECT_EQ(error.reason(), "server rejected resume range (416)");
    // Both files must go, or the next call would ask for the same refused range again.
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(validator()));

    EXPECT_EQ(platform::files::readText(FileDownloader::download(optionsFor("file.bin", 4000))), content);
    EXPECT_FALSE(hub->requests().back().header("Range"));
}

TEST_F(FileDownloaderTest, APartialAnswerThatDoesNotContinueThePartialStartsOverFromZero) {
    const auto content = payload(5000, 'c');
    writeRepoFile("file.bin", content);
    startHub();
    struct Case {
        std::optional<std::string> contentRange;
        std::string body;
        std::string reason;
    };
    // The second case starts at the right byte but belongs to a file of another size, and the last
    // two do not say where their bytes begin, even though the bytes themselves would fit.
    const Case cases[] = {
        // As long as what is missing: appended, it would give a spliced file of the listed size.
        {"bytes 1000-2999/5000", content.substr(1000, 2000),
         "partial answer starts at byte 1000, asked from byte 3000"},
        {"bytes 3000-5999/6000", payload(3000, 'x'), "partial answer is of a 6000-byte file, listed 5000 bytes"},
        {std::nullopt, content.substr(3000), "partial answer without a usable Content-Range (asked from byte 3000)"},
        {"bytes */5000", content.substr(3000), "partial answer without a usable Content-Range (asked from byte 3000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        platform::files::writeAtomically(partial(), content.substr(0, 3000));
        platform::files::writeAtomically(validator(), "\"v\"");
        FakeHub::Fields headers;
        if (c.contentRange) headers.emplace_back("Content-Range", *c.contentRange);
        hub->scriptFile("file.bin", {FakeHub::Fault::withStatus(206, c.body, headers)});
        // The hub keeps its request list across the cases, so this case's requests are counted
        // from here.
        const auto before = hub->requests().size();

        auto result = FileDownloader::download(optionsFor("file.bin", 5000));
        EXPECT_EQ(platform::files::readText(result), content);
        EXPECT_TRUE(
            log.contains("Download attempt 1 for file.bin failed: Downloaded artifact for file.bin is invalid (" +
                         c.reason + "); refusing to cache it."));
        auto requests = hub->requests();
        // The resumed request is refused, the partial is dropped, and the retry within the same
        // call asks for the file from the start.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].header("Range"), "bytes=3000-");
        EXPECT_FALSE(requests[before + 1].header("Range"));
    }
}

TEST_F(FileDownloaderTest, AServerThatIgnoresIfRangeNeverGetsTwoVersionsJoined) {
    // Half of version 1 waits with its validator; the file changes (same size), and the server
    // answers the resumed range from version 2 whatever If-Range says.
    const auto v1 = payload(8000, 'a');
    // The same length as the first version, so a splice of 4000 and 4000 bytes would pass the size
    // check and only a comparison of the content can show it.
    const auto v2 = payload(8000, 'N');
    struct Case {
        const char* what;
        FakeHub::Validator validator;             // of the hub's answers
        std::optional<FakeHub::Validator> answer; // of the answer to the resume
        bool checkedByContent;
        bool resumed; // whether the second request asks for a range at all
    };
    const Case cases[] = {
        {"a new strong ETag", FakeHub::Validator::strongETag, std::nullopt, false, true},
        {"no validator", FakeHub::Validator::strongETag, FakeHub::Validator::none, false, true},
        // A date can name both versions: only the content check may then join parts.
        {"a date, unchecked", FakeHub::Validator::lastModified, std::nullopt, false, false},
        {"a date, checked", FakeHub::Validator::lastModified, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeRepoFile("file.bin", v1);
        FakeHub::Options options;
        options.validator = c.validator;
        startHub(options);
        hub->scriptFile("file.bin", {FakeHub::Fault::dropAfterBytes(4000)});
        auto download = optionsFor("file.bin", 8000);
        if (c.checkedByContent) {
            // Stands in for a checksum: a file made of both versions is rejected, which must lead
            // to a fresh download and not to a final error.
            download.verifyContent = [&](const fs::path& file) {
                if (platform::files::readText(file) != v2) throw DownloadError::invalidArtifact("file.bin", "spliced");
            };
        }
        // One attempt ends at the dropped connection and leaves the first 4000 bytes of version 1
        // for the next call.
        download.maxAttempts = 1;
        EXPECT_THROW(FileDownloader::download(download), platform::PlatformError);
        ASSERT_EQ(fs::file_size(partial()), 4000u);

        writeRepoFile("file.bin", v2);
        FakeHub::Fault ignoring;
        ignoring.ignoreIfRange = true;
        ignoring.validator = c.answer;
        hub->scriptFile("file.bin", {ignoring});
        // Leaves room for a refused resume followed by a download from zero.
        download.maxAttempts = 4;
        // The comparison is made inside EXPECT_TRUE so that a failure does not print thousands of
        // bytes.
        EXPECT_TRUE(platform::files::readText(FileDownloader::download(download)) == v2) << "spliced";
        const auto requests = hub->requests();
        ASSERT_GE(requests.size(), 2u);
        // Request 0 is the dropped transfer and request 1 the first of the second call. An
        // unchecked date is not kept as a validator, so that case asks for no range although 4000
        // bytes are on disk.
        EXPECT_EQ(requests[1].header("Range").has_value(), c.resumed);
        // However the resume went, the bytes finally accepted come from a request for the whole
        // file.
        EXPECT_FALSE(requests.back().header("Range"));
        fs::remove(partial());
    }
}

TEST_F(FileDownloaderTest, ABodyPastTheListedSizeIsNeverWrittenPastIt) {
    // Served in full, the body is twenty times the listed size; a resumed range is twice what is left.
    const auto content = payload(4000000);
    writeRepoFile("file.bin", content);
    startHub();
    struct Case {
        std::int64_t partialBytes;
        std::vector<FakeHub::Fault> faults;
    };
    // In the second case 50000 bytes are missing and 100000 arrive. The Content-Range has the
    // right start and the right total, so only counting the body reveals the excess.
    const Case cases[] = {
        {0, {}},
        {150000,
         {FakeHub::Fault::withStatus(206, content.substr(150000, 100000),
                                     {{"Content-Range", "bytes 150000-249999/200000"}, {"ETag", "\"v\""}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partialBytes);
        if (c.partialBytes > 0) {
            platform::files::writeAtomically(partial(), content.substr(0, c.partialBytes));
            platform::files::writeAtomically(validator(), "\"v\"");
        }
        hub->scriptFile("file.bin", c.faults);
        std::int64_t largest = 0;
        auto options = optionsFor("file.bin", 200000);
        options.maxAttempts = 1;
        // Keeps the highest count reported, which shows whether bytes past the listed size were
        // ever counted as received.
        options.onProgress = [&](std::int64_t bytes, std::int64_t) { largest = std::max(largest, bytes); };
        auto error = downloadError(options);
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        EXPECT_EQ(error.reason(), "body runs past the listed size of 200000 bytes");
        EXPECT_LE(largest, 200000);
        // A body that is too long says nothing reliable about its first part, so no bytes are kept
        // for a resume.
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(validator()));
    }
}

TEST_F(FileDownloaderTest, AStalledTransferIsCancelledByTheWatchdogAndResumed) {
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue watchdog(clock);
    // The override is declared after the queue and the clock, so it is destroyed before them and
    // the delegate is not left with a dead queue.
    norvox::StreamingDownloadDelegate::WatchdogQueueOverride installed(watchdog);
    const auto content = payload(3000);
    writeRepoFile("file.bin", content);
    startHub();
    hub->scriptFile("file.bin", {FakeHub::Fault::stallAfterBytes(100)});

    std::mutex mutex;
    std::condition_variable progressed;
    std::int64_t received = 0;
    auto options = optionsFor("file.bin", 3000);
    // The 100 bytes that arrive stay below the 1000 required within the 5 second window, so the
    // watchdog must act.
    options.config = norvox::DownloadConfig{30, 1000, 5, 4};
    options.onProgress = [&](std::int64_t bytes, std::int64_t) {
        std::lock_guard lock(mutex);
        received = bytes;
        progressed.notify_all();
    };
    std::optional<fs::path> result;
    // The download blocks until the watchdog cancels it, so it runs on its own thread while this
    // one moves the clock.
    std::thread downloader([&] { result = FileDownloader::download(options); });
    {
        std::unique_lock lock(mutex);
        // The clock may move only after the 100 bytes have arrived; otherwise the stall could be
        // declared earlier and the resume would start at another byte. The 20 seconds are real
        // time and only bound a hang.
        ASSERT_TRUE(progressed.wait_for(lock, 20s, [&] { return received >= 100; }));
    }
    // Moves the manual clock over the whole window at once, so the stall takes no real waiting.
    watchdog.advance(5);
    downloader.join();

    ASSERT_TRUE(result);
    EXPECT_EQ(platform::files::readText(*result), content);
    EXPECT_TRUE(log.contains("Download of file.bin stalled (<1000 bytes in 5s); cancelling for retry."));
    EXPECT_TRUE(log.contains("Download attempt 1 for file.bin failed: Download of file.bin stalled (no meaningful "
                             "progress for 5s); cancelled for retry."));
    auto requests = hub->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=100-");
}

TEST_F(FileDownloaderTest, RateLimitsWaitForTheServersRetryAfter) {
    writeRepoFile("file.bin", payload(100));
    startHub();
    // A 503 with Retry-After is treated as a rate limit like a 429; the 429 here carries no such
    // header.
    hub->scriptFile("file.bin",
                    {FakeHub::Fault::withStatus(503, "", {{"Retry-After", "2"}}), FakeHub::Fault::withStatus(429)});
    FileDownloader::download(optionsFor("file.bin", 100));
    // The first wait is the server's 2 seconds. The second is the downloader's own wait after
    // attempt 2, one step above the 1 second it takes after attempt 1 in the test of the dropped
    // transfer.
    EXPECT_EQ(sleeper.durations(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));
    auto lines = log.messagesContaining("Download attempt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Download attempt 1 for file.bin failed: Hugging Face rate limit encountered: Rate limited "
                        "while downloading file.bin (HTTP 503). Retrying in 2.0s (server Retry-After).");
    // Without a header from the server, the line does not name one as the source of the wait.
    EXPECT_TRUE(lines[1].ends_with("Retrying in 2.0s."));
}

TEST_F(FileDownloaderTest, FinishedFilesAreChecked) {
    startHub();
    struct Case {
        FakeHub::Fault fault;
        std::int64_t expected;
        std::string reason;
    };
    // The body is harmless text, so only the header can cause the refusal. Its mixed case shows
    // that the type is compared without regard to case.
    FakeHub::Fault typed = FakeHub::Fault::withStatus(200, "plain", {{"Content-Type", "Text/HTML; charset=UTF-8"}});
    FakeHub::Fault html;
    // The line feed in front must not hide the markup from the check of the first bytes.
    html.content = "\n<!DOCTYPE html><html></html>";
    FakeHub::Fault empty;
    empty.content = "";
    FakeHub::Fault shorter;
    shorter.content = "12345";
    // With -1 as the expected size the first three fail for their own reason and not for their
    // length; only the last compares sizes, 10 against 5.
    const Case cases[] = {
        {typed, -1, "server returned Content-Type: text/html; charset=utf-8"},
        {html, -1, "response body begins with HTML markup"},
        {empty, -1, "empty file"},
        {shorter, 10, "size mismatch (expected 10 bytes, got 5)"},
    };
    for (const auto& c : cases) {
        hub->scriptFile("file.bin", {c.fault});
        auto options = optionsFor("file.bin", c.expected);
        options.maxAttempts = 1;
        auto error = downloadError(options);
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        EXPECT_EQ(error.reason(), c.reason);
        // A rejected body must not stay behind, or the next attempt would continue from it.
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(validator()));
    }
}

TEST_F(FileDownloaderTest, ACompletePartialIsUsedWithoutARequest) {
    startHub();
    // The partial already has the listed 64 bytes. With no content check set, its length alone
    // makes it complete.
    platform::files::writeAtomically(partial(), payload(64));
    platform::files::writeAtomically(validator(), "\"v\"");
    EXPECT_EQ(FileDownloader::download(optionsFor("file.bin", 64)), partial());
    EXPECT_FALSE(fs::exists(validator()));
    EXPECT_TRUE(hub->requests().empty());

    // At 70 bytes the partial is longer than the listed 64, so it cannot be the beginning of the
    // file; it is dropped and the request asks for no range.
    platform::files::writeAtomically(partial(), payload(70));
    platform::files::writeAtomically(validator(), "\"v\"");
    writeRepoFile("file.bin", payload(64, 'q'));
    EXPECT_EQ(platform::files::readText(FileDownloader::download(optionsFor("file.bin", 64))), payload(64, 'q'));
    ASSERT_EQ(hub->requests().size(), 1u);
    EXPECT_FALSE(hub->requests()[0].header("Range"));
}

TEST_F(FileDownloaderTest, OnlyStrongValidatorsAreKeptForResuming) {
    // A date guards a resume only where the finished file is checked by its content.
    struct Case {
        FakeHub::Validator validator;
        bool checkedByContent;
        bool keptLastModified;
        bool kept;
    };
    // A weak ETag is not kept in any of these cases, even with a content check. In the second case
    // it is the date sent with it that is stored.
    const Case cases[] = {
        {FakeHub::Validator::strongETag, false, false, true},
        {FakeHub::Validator::weakETagAndLastModified, true, true, true},
        {FakeHub::Validator::weakETagAndLastModified, false, false, false},
        {FakeHub::Validator::lastModified, false, false, false},
        {FakeHub::Validator::weakETag, true, false, false},
        {FakeHub::Validator::none, true, false, false},
    };
    writeRepoFile("file.bin", payload(2000));
    for (const auto& c : cases) {
        FakeHub::Options options;
        options.validator = c.validator;
        startHub(options);
        hub->scriptFile("file.bin", {FakeHub::Fault::dropAfterBytes(500)});
        auto download = optionsFor("file.bin", 2000);
        download.maxAttempts = 1;
        // The check accepts anything; its mere presence is what allows a date to be kept.
        if (c.checkedByContent) download.verifyContent = [](const fs::path&) {};
        EXPECT_THROW(FileDownloader::download(download), platform::PlatformError);
        ASSERT_EQ(fs::exists(validator()), c.kept);
        if (c.kept) {
            // HTTP dates end in GMT, which tells a stored date from an ETag.
            auto stored = platform::files::readText(validator());
            EXPECT_EQ(stored.ends_with("GMT"), c.keptLastModified) << stored;
        }
        // Leftovers would turn the next case into a resume.
        fs::remove(partial());
        fs::remove(validator());
    }
}

TEST_F(FileDownloaderTest, AFullDiskFailsTheTransferAndKeepsWhatArrivedForTheResume) {
    const auto content = payload(10000);
    writeRepoFile("file.bin", content);
    startHub();
    FaultInjectingFileSystem files;
    // Space is counted over both files, so the partial ends up shorter than 6000 by the length of
    // the validator.
    files.limitSpace(6000); // the validator, and the body until the disk is full
    auto options = optionsFor("file.bin", 10000);
    options.fileSystem = files;
    try {
        FileDownloader::download(options);
        FAIL() << "the download did not fail";
    } catch (const platform::PlatformError& error) {
        EXPECT_TRUE(error.is(platform::ErrorDomain::posix, ENOSPC)) << error.what();
    }
    EXPECT_EQ(hub->requests().size(), 1u); // a full disk is not a reason to try again at once
    // The validator has to be on disk before the body fills it, or the bytes that did arrive could
    // not be resumed.
    ASSERT_TRUE(fs::exists(validator()));
    const auto kept = fs::file_size(partial());
    EXPECT_EQ(kept + fs::file_size(validator()), 6000u);

    files.heal();
    EXPECT_EQ(platform::files::readText(FileDownloader::download(options)), content);
    ASSERT_EQ(hub->requests().size(), 2u);
    // The range starts at the bytes really written, not at the number received from the network.
    EXPECT_EQ(hub->requests()[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(FileDownloaderTest, AValidatorThatCannotBeStoredMeansTheNextAttemptStartsOver) {
    using Operation = FaultInjectingFileSystem::Operation;
    const auto content = payload(4000);
    writeRepoFile("file.bin", content);
    // Matches by substring, so that a temporary file written on the way to the validator is hit as
    // well.
    const auto validatorFiles = [](const fs::path& path) {
        return path.filename().string().find(".etag") != std::string::npos;
    };
    // One fault for each step of replacing a file atomically: writing the temporary, flushing it
    // and renaming it.
    const FaultInjectingFileSystem::Fault faults[] = {
        {.operation = Operation::sync, .matches = validatorFiles},
        {.operation = Operation::rename, .error = EPERM, .matches = validatorFiles},
        {.operation = Operation::write, .error = ENOSPC, .matches = validatorFiles},
    };
    for (const auto& fault : faults) {
        startHub();
        hub->scriptFile("file.bin", {FakeHub::Fault::dropAfterBytes(1500)});
        FaultInjectingFileSystem files;
        files.inject(fault);
        auto options = optionsFor("file.bin", 4000);
        options.fileSystem = files;
        // Failing to store the validator must not fail the download; it only costs the chance to
        // resume.
        EXPECT_EQ(platform::files::readText(FileDownloader::download(options)), content) << name(fault.operation);
        auto requests = hub->requests();
        ASSERT_EQ(requests.size(), 2u) << name(fault.operation);
        // 1500 bytes are on disk after the drop, but without a validator nothing ties them to the
        // file now served, so they are not continued.
        EXPECT_FALSE(requests[1].header("Range")) << name(fault.operation);
        EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1)
            << name(fault.operation); // the partial file only: no validator, no temporary
        fs::remove(partial());
    }
}

TEST_F(FileDownloaderTest, AKillWhileAFreshAnswerEmptiesThePartialLeavesNoSplice) {
    // Old bytes under an old validator; the file has changed, so the server answers in full.
    using Operation = FaultInjectingFileSystem::Operation;
    const auto content = payload(5000, 'n');
    writeRepoFile("file.bin", content);
    startHub();
    platform::files::writeAtomically(partial(), payload(3000, 'o'));
    platform::files::writeAtomically(validator(), "\"old\"");
    FaultInjectingFileSystem files;
    // The crash comes at the moment the old bytes are about to be discarded, after the server's
    // full answer has begun.
    files.crashAt(Operation::truncate, FaultInjectingFileSystem::is(partial()));
    auto options = optionsFor("file.bin", 5000);
    options.maxAttempts = 1;
    options.fileSystem = files;
    EXPECT_THROW(FileDownloader::download(options), platform::PlatformError);
    ASSERT_TRUE(files.crashed());
    // The partial must be emptied before the new validator is stored. In the other order, a crash
    // in between would leave 3000 old bytes under the new validator, and the next resume would
    // match and append new bytes to them.
    EXPECT_EQ(platform::files::readText(validator()), "\"old\""); // still describes the bytes it covers

    // A file system without faults plays the part of the restarted program, working on the files
    // the crash left.
    options.fileSystem = platform::files::FileSystem::standard();
    EXPECT_TRUE(platform::files::readText(FileDownloader::download(options)) == content) << "spliced";
    ASSERT_EQ(hub->requests().size(), 2u);
    EXPECT_EQ(hub->requests()[1].header("If-Range"), "\"old\""); // so the server answers in full again
}

TEST_F(FileDownloaderTest, OnlyAPartialFileThatHoldsBytesIsTruncated) {
    // Truncating a file just created costs a flush of all of it at close on ext4.
    using Operation = FaultInjectingFileSystem::Operation;
    const auto content = payload(3000);
    writeRepoFile("file.bin", content);
    startHub();
    FaultInjectingFileSystem files;
    auto options = optionsFor("file.bin", 3000);
    options.fileSystem = files;
    EXPECT_EQ(platform::files::readText(FileDownloader::download(options)), content);
    EXPECT_EQ(files.count(Operation::truncate), 0u);

    // The stale validator makes the server answer in full, so the 1000 old bytes have to be cut
    // away first.
    platform::files::writeAtomically(partial(), payload(1000, 'o'));
    platform::files::writeAtomically(validator(), "\"old\"");
    EXPECT_EQ(platform::files::readText(FileDownloader::download(options)), content);
    // The count runs over both downloads, so this one truncation belongs to the second.
    EXPECT_EQ(files.count(Operation::truncate), 1u);
}

TEST_F(FileDownloaderTest, OfflineModeAndCancellationMakeNoRequest) {
    startHub();
    {
        auto offline = optionsFor("file.bin", 10);
        offline.hub = &offlineHub;
        auto error = downloadError(offline);
        // The error names the blocked operation with its file, which is what a user sees in
        // offline mode.
        EXPECT_EQ(error.operation(), "download(file.bin)");
    }

    platform::CancellationToken token;
    // Cancelled before the call, so the download must look at the token before it opens a
    // connection.
    token.cancel();
    EXPECT_THROW(FileDownloader::download(optionsFor("file.bin", 10), token), platform::CancellationError);
    // Covers both parts: neither the offline call nor the cancelled one reached the hub.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(FileDownloaderTest, TheTokenIsNotSentToARedirectTargetOnAnotherHost) {
    const auto content = payload(300);
    writeRepoFile("file.bin", content);
    FakeHub::Options elsewhere;
    // Also a loopback address, but a different host from the first hub's, so the redirect leaves
    // the host the token was meant for.
    elsewhere.address = "127.0.0.2";
    FakeHub other(elsewhere);
    // Serves the same folder, so the redirected download can finish and its content can be
    // compared.
    other.addRepository(hubtest::repoPath, repo.path());
    startHub();
    setEnvironment("HF_TOKEN", "secret-token");
    hub->scriptFile("file.bin", {FakeHub::Fault::redirect(other.baseUrl())});

    EXPECT_EQ(platform::files::readText(FileDownloader::download(optionsFor("file.bin", 300))), content);
    ASSERT_EQ(hub->requests().size(), 1u);
    EXPECT_EQ(hub->requests()[0].header("Authorization"), "Bearer secret-token");
    ASSERT_EQ(other.requests().size(), 1u);
    // A redirect that copied the original headers would hand the token to the other host.
    EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

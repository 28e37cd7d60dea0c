/*
 * Downloads a model from a scripted hub that lives under the test's home folder, then checks both
 * the disk and the requests the hub received. A test lists a file with its bytes, scripts faults
 * for the file or the listing, and calls the static fetch. The hub is not passed to fetch, so it
 * has to be set up before the call. Failures are judged by the exception and by the destination
 * staying absent.
 */
#include "ParlixShell/Engines/WhisperModelFetch.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "ParlixShell/Engines/Transcriber.hpp"
#include "platform/core/Files.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/ParlixShell/WhisperHub.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using parlix::WhisperModelFetch;
using testsupport::FakeHub;

namespace {

constexpr const char* small = "ggml-small-q5_1.bin";

// A model file big enough to be a large-file entry (listed with its SHA-256) and to report
// progress in several steps.
std::string modelBytes() {
    std::string bytes(std::size_t{256} * 1024, '\0');
    // Byte i is i * 7 modulo 251, for example 0, 7, 14 and, at i = 36, 252 % 251 = 1. The content
    // is the same on every call, so tests can call this again instead of keeping a copy. The
    // pattern repeats every 251 bytes, which fits no power-of-two block size, so shifted blocks
    // would show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

class WhisperModelFetchTest : public ::testing::Test {
protected:
    std::filesystem::path destination() const { return parlix::Transcriber::modelsDirectory() / small; }
    std::vector<std::filesystem::path> modelFolder() const {
        std::vector<std::filesystem::path> found;
        // With the error code a missing folder gives an empty list instead of an exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(destination().parent_path(), error))
            found.push_back(entry.path().filename());
        return found;
    }

    // Declared first because the hub's folder is a path inside this home.
    testsupport::ParlixHome home;
    testsupport::WhisperHub repository{home.path() / "hub"};
};

} // namespace

TEST_F(WhisperModelFetchTest, TheListedFileLandsInTheUsersModelFolderWithItsProgress) {
    // Git-kept (blob id) and large-file (SHA-256) entries are both checked by their content id.
    for (const std::string& bytes : {modelBytes(), std::string("a small model kept in git")}) {
        SCOPED_TRACE(bytes.size());
        // Removes the whole folder, so the second round cannot find the first round's file and
        // fetch has to manage without an existing folder.
        std::filesystem::remove_all(destination().parent_path());
        repository.add(small, bytes);
        std::vector<int> percents;
        auto file = WhisperModelFetch::fetch(small, {}, [&percents](int percent) { percents.push_back(percent); });
        EXPECT_EQ(file, destination());
        EXPECT_EQ(platform::files::readText(file), bytes);
        EXPECT_EQ(modelFolder(), std::vector<std::filesystem::path>{small}) << "no partial file is left";
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
        // Sorted order allows repeated percentages but no step back.
        EXPECT_TRUE(std::ranges::is_sorted(percents));
    }
}

TEST_F(WhisperModelFetchTest, AFileThatIsNotTheListedOneIsNeverKept) {
    repository.add(small, modelBytes());
    FakeHub::Fault forged;
    // The forged content has the listed length, so a size check would pass it and only the content
    // id can tell the difference.
    forged.content = std::string(modelBytes().size(), 'x');
    // The fault is scripted eight times so that further attempts get the forged bytes as well, not
    // the real file.
    repository.hub.scriptFile(small, std::vector<FakeHub::Fault>(8, forged));
    EXPECT_THROW(WhisperModelFetch::fetch(small, {}), norvox::DownloadError);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(WhisperModelFetchTest, WithoutAContentIdOrAnOfferedNameNothingIsDownloaded) {
    // This hub is set up after `repository` and is the one fetch now reaches, as its request count
    // below shows.
    testsupport::WhisperHub unchecked{home.path() / "unchecked", {.contentIds = false}};
    unchecked.add(small, modelBytes());
    const auto refused = testsupport::thrown<norvox::DownloadError>([&] { WhisperModelFetch::fetch(small, {}); });
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), ("Listing entry " + std::string(small) +
                                   " is invalid (no content id to check the downloaded file by); refusing to "
                                   "download from this listing.")
                                      .c_str());
    EXPECT_TRUE(unchecked.hub.requestsContaining("/resolve/").empty());

    // A name with a path in it is refused as a bad argument before any request: the count stays at
    // the one listing from the call above.
    EXPECT_THROW(WhisperModelFetch::fetch("../ggml-small-q5_1.bin", {}), std::invalid_argument);
    EXPECT_TRUE(unchecked.hub.requests().size() == 1u) << "only the first listing";
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

// The listing and the file are watched with the fetch's own limits: a hub that stalls either
// is given up on after the options' watchdog window, not the default one.
TEST_F(WhisperModelFetchTest, TheListingAndTheFileKeepTheFetchsOwnLimits) {
    repository.add(small, modelBytes());
    WhisperModelFetch::Options options;
    // The 0.2 s stall window is far below the 30 s timeout, so the watchdog is what ends a silent
    // transfer.
    options.config = {.timeout = 30, .minStallBytes = 1, .stallWindow = 0.2, .maxConcurrentFiles = 1};
    // Gives the window carried by a stall error, -1 for another download error and 0 when fetch
    // succeeds. A result of 0.2 therefore proves both the kind of failure and whose limit was
    // used.
    const auto stalledWindow = [&] {
        try {
            WhisperModelFetch::fetch(small, options);
        } catch (const norvox::DownloadError& error) {
            return error.errorCase() == norvox::DownloadError::Case::stalled ? error.window() : -1.0;
        }
        return 0.0;
    };
    repository.hub.scriptFile(small, std::vector<FakeHub::Fault>(8, FakeHub::Fault::stallAfterBytes(0)));
    EXPECT_EQ(stalledWindow(), 0.2);
    EXPECT_FALSE(std::filesystem::exists(destination()));

    // The first half has already asked for the file, so the later check compares with this count
    // rather than with zero.
    const auto files = repository.hub.requestsContaining("/resolve/").size();
    // Listing answers held back: not a byte arrives.
    const auto held = std::make_shared<FakeHub::Gate>();
    repository.hub.scriptListing("", std::vector<FakeHub::Fault>(8, FakeHub::Fault::heldAt(held)));
    EXPECT_EQ(stalledWindow(), 0.2);
    held->release();
    EXPECT_EQ(repository.hub.requestsContaining("/resolve/").size(), files) << "no file without its listing";
}

TEST_F(WhisperModelFetchTest, AnUnreachableHubFailsAndTheSourceNamesTheFile) {
    repository.offline();
    EXPECT_THROW(WhisperModelFetch::fetch(small, {}), std::exception);
    EXPECT_FALSE(std::filesystem::exists(destination()));
    // The address can be named even while the hub cannot be reached.
    EXPECT_EQ(WhisperModelFetch::sourceAddress(small, {}),
              "http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin");
}

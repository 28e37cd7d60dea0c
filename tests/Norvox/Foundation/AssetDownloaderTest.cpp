/*
 * Runs the downloader against a local HTTP server and checks what ends up on disk, in the log and
 * in the thrown errors. The wanted status and body are written into the request path, so each test
 * scripts the reply through the URL it asks for. Both transfer modes, file and data, go through
 * the same cases and must behave alike. A good reply replaces the destination, while a bad one has
 * to leave the old content alone, and neither may leave temporary files behind.
 */
#include "Norvox/Foundation/AssetDownloader.hpp"

#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHttpServer.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using norvox::AssetDownloader;
using testsupport::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

// Serves "/<status>/<body>" with that status and body, and counts requests.
class AssetDownloaderTest : public ::testing::Test {
protected:
    // skipIfExists is off unless asked for, so a test that puts a file in place first still causes
    // a request.
    AssetDownloader::Descriptor descriptor(const std::string& target, AssetDownloader::TransferMode mode,
                                           bool skipIfExists = false) {
        return {"the lexicon", *platform::net::Url::parse(server.baseUrl() + target), destination, skipIfExists,
                std::move(mode)};
    }
    // Both modes are built over the fixture's recording file system, which lets a test see that
    // the final step goes through it.
    AssetDownloader::TransferMode fileMode() {
        return AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover(files));
    }
    AssetDownloader::TransferMode dataMode() {
        return AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter(files));
    }

    testsupport::TempHome home;
    platform::files::FaultInjectingFileSystem files; // records what reaches the file system
    testsupport::LogCapture log;
    norvox::AppLogger logger{"KokoroResources"};
    platform::net::Session session;
    // Built from `home`, so it must stay declared after it: members are initialised in declaration
    // order. The nested folders do not exist until a test or the downloader makes them.
    fs::path destination = home.path() / "assets/nested/lexicon.json";
    // For "/200/new" the leading slash is dropped and the rest split at the next one, giving
    // status 200 and body "new". The body is percent-decoded so that markup can travel in a path.
    LoopbackHttpServer server{[](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
        auto target = request.target.substr(1);
        auto slash = target.find('/');
        exchange.respond(std::stoi(target.substr(0, slash)), {},
                         platform::net::percentDecode(target.substr(slash + 1)));
    }};
};

} // namespace

TEST_F(AssetDownloaderTest, FetchesIntoMissingFoldersAndReplacesAnOldFile) {
    using Operation = platform::files::FaultInjectingFileSystem::Operation;
    for (auto mode : {fileMode(), dataMode()}) {
        // Taken anew for each mode, so that the renames of the first cannot satisfy the check for
        // the second.
        const auto renames = files.count(Operation::rename);
        EXPECT_EQ(AssetDownloader::ensure(descriptor("/200/new", mode), files, session, logger), destination);
        EXPECT_EQ(platform::files::readText(destination), "new");
        EXPECT_GT(files.count(Operation::rename), renames); // put in place through the given file system
        // Leaves old content for the next pass: file mode starts without the folders, data mode
        // with a file to replace.
        platform::files::writeAtomically(destination, "old");
    }
    EXPECT_TRUE(log.contains("Downloading the lexicon\u2026"));
    EXPECT_TRUE(log.contains("Cached the lexicon at " + destination.string()));
    EXPECT_TRUE(fs::is_empty(home.tmp()));
}

TEST_F(AssetDownloaderTest, AnExistingAssetIsKeptWithoutARequest) {
    fs::create_directories(destination.parent_path());
    platform::files::writeAtomically(destination, "kept");
    AssetDownloader::ensure(descriptor("/200/new", fileMode(), true), files, session, logger);
    EXPECT_EQ(platform::files::readText(destination), "kept");
    EXPECT_EQ(server.requestCount(), 0u);
    // The log is empty too, so an asset that is already there is skipped silently.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(AssetDownloaderTest, FailuresAndErrorPagesLeaveTheOldFile) {
    fs::create_directories(destination.parent_path());
    platform::files::writeAtomically(destination, "kept");
    struct Case {
        std::string target;
        int status;
    };
    // A success status is not enough: an empty body and an HTML page, here "<!DOCTYPE html>", are
    // refused with 200 as the reported status.
    const Case cases[] = {{"/404/missing", 404}, {"/304/", 304}, {"/200/", 200}, {"/200/%3C!DOCTYPE%20html%3E", 200}};
    for (const auto& c : cases) {
        for (auto mode : {fileMode(), dataMode()}) {
            try {
                AssetDownloader::ensure(descriptor(c.target, mode), files, session, logger);
                // Reached only if no error was thrown; the failure then names the target.
                ADD_FAILURE() << c.target;
            } catch (const AssetDownloader::Error& error) {
                EXPECT_EQ(error.statusCode(), c.status);
                EXPECT_EQ(error.what(), "Unexpected response (status " + std::to_string(c.status) +
                                            ") while downloading the lexicon");
            }
            // Checked after each attempt, so damage is traced to the case that caused it.
            EXPECT_EQ(platform::files::readText(destination), "kept") << c.target;
        }
    }
    EXPECT_TRUE(fs::is_empty(home.tmp()));
}

TEST_F(AssetDownloaderTest, FetchDataGivesTheBodyOfASuccess) {
    auto body = AssetDownloader::fetchData(*platform::net::Url::parse(server.baseUrl() + "/200/abc"), "the index",
                                           session, logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
    EXPECT_TRUE(log.contains("Fetching the index from " + server.baseUrl() + "/200/abc"));
    // fetchData raises the same error type as ensure for a bad status.
    EXPECT_THROW(AssetDownloader::fetchData(*platform::net::Url::parse(server.baseUrl() + "/500/x"), "the index",
                                            session, logger),
                 AssetDownloader::Error);
}

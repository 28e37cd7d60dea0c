/*
 * Runs the model downloader end to end against a loopback HTTP server behind a TLS relay. A test
 * seeds the staging or destination folder, may install an override that answers chosen requests,
 * calls start() and waits in finalState(). The server side records what it was asked, the
 * downloader's reports arrive through the main queue, and one mutex guards both records. The list
 * of states is not cleared within a test, so a test that starts again first notes its length and
 * waits only for what comes after. TearDown() holds the fixture until the last downloader is gone.
 */
#include "ParlixShell/Translation/ModelDownload.hpp"

#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/LoopbackHttpServer.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TlsRelay.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

using namespace parlix;
using DownloadState = ModelDownload::State;
using platform::files::FaultInjectingFileSystem;
using testsupport::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

// Repeats a run of 23 byte values, so a part resumed at the wrong offset shows up as different
// bytes unless it is off by a multiple of 23. From 'k' the run reaches 128 and 129, beyond ASCII.
std::string content(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i % 23);
    return text;
}

std::string digest(const std::string& text) {
    return platform::crypto::hexString(platform::crypto::Sha256::hash(text));
}

// Sorted, since directory order is unspecified and the tests compare whole lists. A missing folder
// gives an empty list, because the iterator reports its error through the code instead of
// throwing.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the server was asked.
struct Asked {
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> acceptEncoding;
};

class ModelDownloadTest : public ::testing::Test {
protected:
    ModelDownloadTest() {
        files = {
            {"model.bin", content(223, 'a')}, {"vocabulary.json", content(100, 'k')}, {"config.json", "{\"x\":1}"}};
        // Sizes and digests are computed from the bytes the server hands out, so the manifest and
        // the served files agree. The order matters too: tests expect the requests in the order of
        // `files`.
        for (const auto& [name, bytes] : files)
            manifest.files.push_back({name, static_cast<std::int64_t>(bytes.size()), digest(bytes)});
        manifest.version = "kit-1";
        manifest.source = "test";
        manifest.baseURL = relay.baseUrl() + "/kit/";
        manifest.redirectHosts = std::vector<std::string>{".0.0.2"};
    }

    // A transfer's last event may still hold its downloader for a moment after the test let go;
    // the downloader must be gone before the main queue and the server it uses.
    void TearDown() override {
        // The test's own pointers are gone by now, so this waits only for references still held
        // elsewhere. Without it a late callback could use members that are being destroyed.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return living == 0; }))
            ADD_FAILURE() << "a downloader outlived its test";
    }
    // Counts one downloader for as long as the options it was made with exist.
    struct Alive {
        explicit Alive(ModelDownloadTest& test) : test(test) {
            std::lock_guard lock(test.mutex);
            ++test.living;
        }
        ~Alive() {
            // Notifies while holding the lock: TearDown() cannot see zero and let the fixture be
            // destroyed until this destructor has finished with the condition variable.
            std::lock_guard lock(test.mutex);
            --test.living;
            test.changed.notify_all();
        }
        ModelDownloadTest& test;
    };

    // Answers from `files` under /kit/ and /other/, honouring "Range: bytes=N-", unless the
    // test's own handler takes the request.
    void handle(const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
        // Copied out under the lock and called without it. A handler may hold its exchange open
        // for a long time, and the test must still be able to record states and read requests
        // meanwhile.
        std::function<bool(const LoopbackHttpServer::Request&, LoopbackHttpServer::Exchange&)> special;
        {
            std::lock_guard lock(mutex);
            asked.push_back({request.path(), request.header("Range"), request.header("Accept-Encoding")});
            special = override;
        }
        if (special && special(request, exchange)) return;
        // Only the last part of the path counts, so /kit/model.bin and the redirect target
        // /cdn/model.bin give the same file.
        auto name = request.path().substr(request.path().rfind('/') + 1);
        auto found = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
        if (found == files.end()) return exchange.respond(404, {}, "");
        const auto& bytes = found->second;
        if (auto range = request.header("Range")) {
            // Skips the six characters of "bytes="; the number ends at the dash. For "bytes=10-"
            // on the 223-byte file the start is 10 and the answer says "bytes 10-222/223". The
            // start must not lie beyond the file's end.
            auto start = std::stoul(range->substr(6));
            return exchange.respond(
                206,
                {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                       std::to_string(bytes.size())}},
                std::string_view(bytes).substr(start));
        }
        exchange.respond(200, {}, bytes);
    }

    // Makes a downloader whose surroundings the fixture controls: free space, the check that opens
    // the model, the trusted certificate and the queue for reports. It does not start it, so a
    // test can still prepare files or an override.
    std::shared_ptr<ModelDownload>
    downloader(DownloadModel model, platform::files::FileSystem& fileSystem = platform::files::FileSystem::standard()) {
        ModelDownload::Options options;
        options.fileSystem = fileSystem;
        // Free space is whatever the test has set, and the folder asked about is kept, so the
        // space rule can be tested without filling a disk.
        options.availableBytes = [this](const fs::path& folder) {
            std::lock_guard lock(mutex);
            spaceAskedFor = folder;
            return freeBytes;
        };
        options.validateModel = [this](const fs::path& folder) {
            std::lock_guard lock(mutex);
            // Records the folder's contents before it may throw, so a test can see that the
            // package was complete when the model was opened.
            validated.push_back(namesIn(folder));
            if (!modelOpens) throw ModelDownloadFailure::modelOpen();
        };
        options.mainQueue = &mainQueue;
        options.trustedCertificates = certificate.certificate;
        options.requestTimeout = 10;
        // Dies with the downloader's options, after its queue has stopped.
        auto alive = std::make_shared<Alive>(*this);
        // The capture copies the earlier function before the assignment replaces it, so the
        // wrapper calls the real check and does not call itself. It adds only the token, which
        // thus lives as long as a copy of the options does.
        options.validateModel = [check = options.validateModel, alive](const fs::path& folder) { check(folder); };
        auto made = ModelDownload::make(std::move(model), destination, options);
        made->setOnChange([this](const DownloadState& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
            changed.notify_all();
        });
        return made;
    }
    std::shared_ptr<ModelDownload> downloader() { return downloader(manifest); }

    // Waits for the next final state (installed, failed, paused) after `from` reports.
    DownloadState finalState(std::size_t from = 0) {
        std::unique_lock lock(mutex);
        DownloadState last;
        changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (std::size_t i = from; i < states.size(); ++i) {
                auto kind = states[i].kind;
                if (kind == DownloadState::Kind::installed || kind == DownloadState::Kind::failed ||
                    kind == DownloadState::Kind::paused) {
                    last = states[i];
                    return true;
                }
            }
            return false;
        });
        return last;
    }
    // Searches all reports since the test began, including those of earlier runs.
    bool waitForState(const std::function<bool(const DownloadState&)>& test) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::any_of(states.begin(), states.end(), test); });
    }
    std::vector<DownloadState> reported() {
        // An empty job run in order on the serial queue: once it returns, the reports queued
        // before it have been delivered and the copy holds them.
        mainQueue.sync([] {});
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<Asked> requests() {
        std::lock_guard lock(mutex);
        return asked;
    }
    // Stays in force until replaced. A handler that returns false leaves the request to the
    // ordinary answers in handle(); one that returns true must have answered it itself.
    void setOverride(std::function<bool(const LoopbackHttpServer::Request&, LoopbackHttpServer::Exchange&)> handler) {
        std::lock_guard lock(mutex);
        override = std::move(handler);
    }
    void writeFile(const fs::path& path, const std::string& bytes) {
        platform::files::createDirectories(path.parent_path());
        platform::files::writeAtomically(path, bytes);
    }
    // Installed means both: the right bytes in the destination, and no staging folder left beside
    // it.
    void expectInstalled() {
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(platform::files::readText(destination / name), bytes) << name;
        EXPECT_FALSE(fs::exists(staging));
    }

    // Declared first and so destroyed last, after everything that works inside the folder.
    testsupport::TempDir dir;
    fs::path destination = dir / "models-mt/m2m100-418m";
    // The folder name ends in the manifest's version, "kit-1", which the constructor sets; change
    // both together or the seeded parts are not found.
    fs::path staging = dir / "models-mt/.download-kit-1";
    std::vector<std::pair<std::string, std::string>> files;
    DownloadModel manifest;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DownloadState> states;
    std::vector<Asked> asked;
    std::vector<std::vector<std::string>> validated;
    std::function<bool(const LoopbackHttpServer::Request&, LoopbackHttpServer::Exchange&)> override;
    // One tebibyte, so the space rule does not interfere unless a test lowers it. The cast comes
    // before the shift because a shift by 40 does not fit an int.
    std::int64_t freeBytes = std::int64_t(1) << 40;
    fs::path spaceAskedFor;
    bool modelOpens = true;
    int living = 0; // downloaders not yet destroyed

    // The queue, the server and the relay come after the mutex and the records their callbacks
    // use. Members are destroyed in reverse, so these go first, and the relay, built from the
    // server's port, goes before the server.
    platform::dispatch::SerialQueue mainQueue{"main"};
    testsupport::TestCertificate certificate = testsupport::TestCertificate::make(dir.path());
    LoopbackHttpServer server{[this](const auto& request, auto& exchange) { handle(request, exchange); }};
    testsupport::TlsRelay relay{certificate, server.port()};
};

} // namespace

TEST_F(ModelDownloadTest, ACompleteDestinationIsInstalledWithoutAnyRequest) {
    for (const auto& [name, bytes] : files)
        writeFile(destination / name, bytes);
    auto download = downloader();
    download->start();
    EXPECT_EQ(finalState(), DownloadState::installed());
    EXPECT_EQ(reported(), (std::vector<DownloadState>{DownloadState::checking(), DownloadState::installed()}));
    EXPECT_TRUE(requests().empty());
    // A kit that is already in place is still opened once before it is reported as installed.
    EXPECT_EQ(validated.size(), 1u);
}

TEST_F(ModelDownloadTest, AWrongFileRefetchesThePackageAndKeepsOnlyTheNewestReplacedKit) {
    for (const auto& [name, bytes] : files)
        writeFile(destination / name, bytes);
    // As long as the right text, seven bytes, so only the digest gives it away.
    writeFile(destination / "config.json", "{\"x\":2}");
    auto download = downloader();
    download->start();
    ASSERT_EQ(finalState(), DownloadState::installed());
    expectInstalled();
    auto got = requests();
    // All three files are asked for again although two in the destination were right, each from
    // its beginning and without compression.
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path, "/kit/" + files[i].first);
        EXPECT_EQ(got[i].range, std::nullopt);
        EXPECT_EQ(got[i].acceptEncoding, "identity");
    }
    auto all = reported();
    EXPECT_EQ(all.front(), DownloadState::checking());
    EXPECT_EQ(all[all.size() - 2], DownloadState::downloading(100));
    // The first report is the check and the last is the installation, so the comparison runs over
    // the percents between them: each must be greater than the one before.
    for (std::size_t i = 2; i + 1 < all.size(); ++i)
        EXPECT_LT(all[i - 1].percent, all[i].percent) << "each percent once";
    EXPECT_EQ(validated.back(), (std::vector<std::string>{"config.json", "model.bin", "vocabulary.json"}));

    auto asides = [&] {
        std::vector<std::string> found;
        for (const auto& name : namesIn(destination.parent_path()))
            if (name.starts_with("m2m100-418m.previous-")) found.push_back(name);
        return found;
    };
    ASSERT_EQ(asides().size(), 1u);
    // The whole replaced folder was set aside: the wrong text is found inside it, under a name
    // ending in a UUID.
    EXPECT_EQ(platform::files::readText(destination.parent_path() / asides()[0] / "config.json"), "{\"x\":2}");
    EXPECT_TRUE(platform::Uuid::parse(asides()[0].substr(std::string("m2m100-418m.previous-").size())));

    // A second replacement keeps only its own previous copy.
    writeFile(destination / "config.json", "{\"x\":3}");
    // Marks where the second run's reports begin; without it finalState() would return the first
    // installation.
    auto before = states.size();
    download->start();
    ASSERT_EQ(finalState(before), DownloadState::installed());
    // Still one copy, now with the text of the second replacement: the copy from the first one was
    // removed.
    ASSERT_EQ(asides().size(), 1u);
    EXPECT_EQ(platform::files::readText(destination.parent_path() / asides()[0] / "config.json"), "{\"x\":3}");
}

TEST_F(ModelDownloadTest, AStagedPartIsResumedOnlyOnAnExactRange) {
    const struct {
        const char* name;
        int status;
        std::string contentRange; // empty: a 200 with the whole file
        bool installs;
    } cases[] = {
        {"the exact range", 206, "bytes 10-222/223", true},
        {"the range ignored", 200, "", true},
        {"another total", 206, "bytes 10-222/224", false},
        {"another start", 206, "bytes 0-222/223", false},
        {"no range header", 206, "none", false},
    };
    const auto& model = files[0].second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destination and staging share this parent, so removing it clears what the previous case
        // left.
        fs::remove_all(destination.parent_path());
        // Ten of 223 bytes are there already, so the downloader should ask for "bytes=10-" and the
        // only fitting answer is "bytes 10-222/223".
        writeFile(staging / "model.bin", model.substr(0, 10));
        {
            std::lock_guard lock(mutex);
            asked.clear();
        }
        setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
            if (request.path() != "/kit/model.bin") return false;
            if (c.status == 200) {
                // A whole file in answer to a range request has to replace the ten staged bytes.
                // Added after them it would make 233 bytes and fail the comparison in
                // expectInstalled().
                exchange.respond(200, {}, model);
            } else {
                LoopbackHttpServer::Fields fields;
                if (c.contentRange != "none") fields.push_back({"Content-Range", c.contentRange});
                exchange.respond(206, fields, std::string_view(model).substr(10));
            }
            return true;
        });
        auto download = downloader();
        auto from = states.size();
        download->start();
        auto last = finalState(from);
        ASSERT_FALSE(requests().empty());
        EXPECT_EQ(requests()[0].range, "bytes=10-");
        if (c.installs) {
            EXPECT_EQ(last, DownloadState::installed());
            expectInstalled();
        } else {
            EXPECT_EQ(last, DownloadState::failed("The download server returned an unexpected response."));
            EXPECT_EQ(platform::files::readText(staging / "model.bin"), model.substr(0, 10)) << "staged data stays";
        }
    }
}

TEST_F(ModelDownloadTest, OversizedAndLinkedStagedFilesAreFetchedFromTheStart) {
    // One byte too long, 224 instead of 223, so there is no offset from which it could be resumed.
    writeFile(staging / "model.bin", files[0].second + "x");
    writeFile(dir / "elsewhere", files[1].second);
    // The link's target holds exactly the right bytes; the file must be fetched all the same,
    // because it is a link.
    fs::create_symlink(dir / "elsewhere", staging / "vocabulary.json");
    auto download = downloader();
    download->start();
    ASSERT_EQ(finalState(), DownloadState::installed());
    expectInstalled();
    for (const auto& request : requests())
        EXPECT_EQ(request.range, std::nullopt) << request.path;
    EXPECT_EQ(platform::files::readText(dir / "elsewhere"), files[1].second) << "the link's target is untouched";
    // Clearing away unusable staged files must not leave set-aside copies of the staging folder
    // beside it.
    auto left = namesIn(staging.parent_path());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const auto& name) { return name.starts_with(".download-kit-1.previous-"); }),
              0);
}

TEST_F(ModelDownloadTest, AShortFileFailsVerificationIsDeletedAndRefetchedOnRetry) {
    bool shortOnce = true;
    setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
        if (request.path() != "/kit/vocabulary.json" || !shortOnce) return false;
        shortOnce = false;
        // With no length declared, the transfer itself looks complete after 40 of 100 bytes, and
        // only the check of the finished file can find the fault. A cut within a declared length
        // is a different case, tested further down.
        exchange.sendHead(200, {}, std::nullopt); // the body ends where the connection does
        exchange.send(files[1].second.substr(0, 40));
        return true;
    });
    auto download = downloader();
    download->start();
    EXPECT_EQ(finalState(), DownloadState::failed("File verification failed: vocabulary.json. Please retry."));
    EXPECT_FALSE(fs::exists(staging / "vocabulary.json")) << "a bad download is deleted";
    EXPECT_TRUE(fs::exists(staging / "model.bin")) << "verified files stay";

    auto from = states.size();
    download->start();
    ASSERT_EQ(finalState(from), DownloadState::installed());
    expectInstalled();
    auto got = requests();
    // Four requests in all: model and vocabulary in the first run, vocabulary and config in the
    // second. The second from the end is therefore the repeated vocabulary, and the model was not
    // asked for again.
    EXPECT_EQ(got.back().path, "/kit/config.json");
    EXPECT_EQ(got[got.size() - 2].range, std::nullopt) << "fetched again from 0";
}

TEST_F(ModelDownloadTest, ServerMisbehaviourIsAnUnexpectedResponse) {
    const struct {
        const char* name;
        std::function<void(LoopbackHttpServer::Exchange&)> answer;
    } cases[] = {
        {"a 404", [](auto& exchange) { exchange.respond(404, {}, ""); }},
        {"the wrong length", [&](auto& exchange) { exchange.respond(200, {}, files[0].second + "xy"); }},
        {"more data than the file holds",
         [&](auto& exchange) {
             // The same 225 bytes as in the case above but with no length announced, so the excess
             // can be noticed only while the data arrives.
             exchange.sendHead(200, {}, std::nullopt);
             exchange.send(files[0].second + "xy");
         }},
        {"a redirect without a location", [](auto& exchange) { exchange.respond(302, {}, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination.parent_path());
        setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
            if (request.path() != "/kit/model.bin") return false;
            c.answer(exchange);
            return true;
        });
        auto download = downloader();
        auto from = states.size();
        download->start();
        EXPECT_EQ(finalState(from), DownloadState::failed("The download server returned an unexpected response."));
    }
}

TEST_F(ModelDownloadTest, RedirectsAreFollowedOnlyOverHttpsToAllowedHosts) {
    // A second address in front of the same server, so a redirect that is followed lands in the
    // same request record and gets the same file.
    testsupport::TlsRelay second(certificate, server.port(), "127.0.0.2");
    const auto port = std::to_string(second.port());
    const struct {
        const char* name;
        std::string location;
        bool follows;
    } cases[] = {
        {"a subdomain of the allowed suffix", "https://127.0.0.2:" + port + "/cdn/model.bin", true},
        {"a path on the same host", "/cdn/model.bin", true},
        {"a host ending in the suffix without its point", "https://127.10.0.2:" + port + "/cdn/model.bin", false},
        {"plain http on an allowed host", "http://127.0.0.2:" + std::to_string(server.port()) + "/cdn/model.bin",
         false},
        {"another host", "https://localhost:" + port + "/cdn/model.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination.parent_path());
        {
            std::lock_guard lock(mutex);
            asked.clear();
        }
        setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
            if (request.path() != "/kit/model.bin") return false;
            // Only the /kit/ address redirects; the target under /cdn/ falls through to the
            // ordinary answers, so there is no loop.
            exchange.respond(302, {{"Location", c.location}}, "");
            return true;
        });
        auto download = downloader();
        auto from = states.size();
        download->start();
        auto last = finalState(from);
        auto got = requests();
        if (c.follows) {
            EXPECT_EQ(last, DownloadState::installed());
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(got[1].path, "/cdn/model.bin");
        } else {
            EXPECT_EQ(last, DownloadState::failed("The download server returned an unexpected response."));
            EXPECT_EQ(got.size(), 1u) << "the refused address is never asked";
        }
    }
}

TEST_F(ModelDownloadTest, TheSpaceTestCountsWhatIsStagedAndKeepsAMargin) {
    writeFile(staging / "model.bin", files[0].second.substr(0, 100));
    // The package is 223 + 100 + 7 = 330 bytes. With 100 staged, 230 remain, and with the margin
    // the limit is 50,000,230: one byte less is refused, exactly that much is enough.
    const std::int64_t needed = manifest.totalBytes() - 100 + 50'000'000;
    const struct {
        std::int64_t free;
        bool proceeds;
    } cases[] = {{0, false}, {needed - 1, false}, {needed, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        freeBytes = c.free;
        auto download = downloader();
        auto from = states.size();
        download->start();
        auto last = finalState(from);
        EXPECT_EQ(spaceAskedFor, staging);
        if (c.proceeds) {
            EXPECT_EQ(last, DownloadState::installed());
        } else {
            EXPECT_EQ(last, DownloadState::failed("Not enough free disk space."));
        }
    }
}

TEST_F(ModelDownloadTest, CancelPausesOnceAndStartResumesWithARange) {
    std::atomic<bool> stall{true};
    setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
        // The path is compared first, so requests for other files do not use up the flag; the
        // exchange then makes exactly one model request stall, and the resumed one is answered
        // normally.
        if (request.path() != "/kit/model.bin" || !stall.exchange(false)) return false;
        exchange.sendHead(200, {}, 223);
        exchange.send(files[0].second.substr(0, 50));
        exchange.hold(); // until the client goes away
        return true;
    });
    auto download = downloader();
    download->start();
    ASSERT_TRUE(waitForState([](const DownloadState& s) { return s.kind == DownloadState::Kind::downloading; }));
    download->cancel();
    EXPECT_EQ(finalState(), DownloadState::paused());
    download->cancel();
    // Taken from reported() and not from the bare list, so that a report caused by the second
    // cancel would already be counted. The report at this index must then be the new run's check.
    auto from = reported().size();
    download->start();
    ASSERT_EQ(finalState(from), DownloadState::installed());
    auto all = reported();
    EXPECT_EQ(std::count(all.begin(), all.end(), DownloadState::paused()), 1) << "a second cancel reports nothing";
    EXPECT_EQ(all[from], DownloadState::checking());
    // The second request overall, and it starts after the 50 bytes that came before the pause.
    EXPECT_EQ(requests()[1].range, "bytes=50-");
    expectInstalled();
}

TEST_F(ModelDownloadTest, TwoStartsMakeOneDownload) {
    auto download = downloader();
    download->start();
    // Comes while the first run is under way and must join it: one check is reported and each file
    // is asked for once.
    download->start();
    ASSERT_EQ(finalState(), DownloadState::installed());
    auto all = reported();
    EXPECT_EQ(std::count(all.begin(), all.end(), DownloadState::checking()), 1);
    EXPECT_EQ(requests().size(), files.size());
}

TEST_F(ModelDownloadTest, RefusalsBeforeAndAfterTheDownload) {
    auto insecure = manifest;
    insecure.baseURL = "http://models.example/kit/";
    auto refused = downloader(insecure);
    refused->start();
    EXPECT_EQ(finalState(), DownloadState::failed("Invalid model package or insecure address."));
    // The manifest is judged before the disk is touched, so not even the parent folder appears.
    EXPECT_FALSE(fs::exists(destination.parent_path())) << "nothing is created for a refused manifest";

    // The files will download and verify, but the check that opens the model throws; the package
    // must then neither be installed nor thrown away.
    modelOpens = false;
    auto download = downloader();
    auto from = states.size();
    download->start();
    EXPECT_EQ(finalState(from), DownloadState::failed("The downloaded model could not be opened."));
    EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"config.json", "model.bin", "vocabulary.json"}))
        << "the verified files stay staged";
    EXPECT_FALSE(fs::exists(destination));

    modelOpens = true;
    from = states.size();
    // The same downloader starts again after its failure. It verifies the staged files and opens
    // the model, so the count stays at the first run's three requests.
    download->start();
    ASSERT_EQ(finalState(from), DownloadState::installed());
    EXPECT_EQ(requests().size(), files.size()) << "nothing is fetched twice";
    expectInstalled();
}

TEST_F(ModelDownloadTest, ALostConnectionFailsWithItsErrorAndKeepsTheData) {
    std::atomic<bool> dropOnce{true};
    setOverride([&](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
        if (request.path() != "/kit/model.bin" || !dropOnce.exchange(false)) return false;
        // Announces 223 bytes and breaks off after 60, so the transfer itself ends in an error and
        // the file is never taken for complete.
        exchange.sendHead(200, {}, 223);
        exchange.send(files[0].second.substr(0, 60));
        exchange.drop();
        return true;
    });
    auto download = downloader();
    download->start();
    auto last = finalState();
    EXPECT_EQ(last.kind, DownloadState::Kind::failed);
    // The text comes from the connection's error and is not fixed here; it must only not be the
    // verification failure, after which the staged part would have been deleted.
    EXPECT_EQ(last.message.find("File verification"), std::string::npos) << last.message;
    EXPECT_EQ(fs::file_size(staging / "model.bin"), 60u);
    auto from = states.size();
    download->start();
    ASSERT_EQ(finalState(from), DownloadState::installed());
    EXPECT_EQ(requests()[1].range, "bytes=60-");
}

TEST_F(ModelDownloadTest, FileFaultsFailTheDownloadAndLoseNothingAlreadyFetched) {
    using Operation = FaultInjectingFileSystem::Operation;
    FaultInjectingFileSystem faulty;
    // The free space reported by the fixture stays at a tebibyte, so the space rule passes and the
    // failure comes from the write itself, after 100 of the model's 223 bytes.
    faulty.limitSpace(100);
    auto download = downloader(manifest, faulty);
    download->start();
    auto last = finalState();
    EXPECT_EQ(last.kind, DownloadState::Kind::failed);
    // The system's own error text has to reach the user's message, whatever words surround it.
    EXPECT_NE(last.message.find(platform::PlatformError::posix(ENOSPC).what()), std::string::npos) << last.message;
    EXPECT_EQ(fs::file_size(staging / "model.bin"), 100u);

    // Space again, but the finished package cannot be moved into place: the staged copy stays whole.
    faulty.heal();
    // Only renaming the staging folder fails, which is the last step: the files are downloaded,
    // verified and opened before that.
    faulty.inject({.operation = Operation::rename, .error = EACCES, .matches = FaultInjectingFileSystem::is(staging)});
    auto from = states.size();
    download->start();
    last = finalState(from);
    EXPECT_EQ(last.kind, DownloadState::Kind::failed);
    EXPECT_NE(last.message.find(platform::PlatformError::posix(EACCES).what()), std::string::npos) << last.message;
    EXPECT_EQ(requests()[1].range, "bytes=100-");
    EXPECT_FALSE(fs::exists(destination));

    faulty.heal();
    // Four by now: the model begun and resumed, then the two other files. This local name hides
    // the fixture's record of requests for the rest of the test.
    const auto asked = requests().size();
    from = states.size();
    download->start();
    ASSERT_EQ(finalState(from), DownloadState::installed());
    EXPECT_EQ(requests().size(), asked); // every file was staged and verified already
    expectInstalled();
}

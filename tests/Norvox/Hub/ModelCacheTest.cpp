/*
 * Tests ModelCache directly on a temporary folder, without a hub. The remote listings are written
 * by hand, with content ids computed from the same kind of text that is put on disk, so a test
 * decides exactly which files match. Much of it turns on the revision marker: it ties a folder to
 * one pinned revision, and its absence or mismatch decides between keeping, adopting and wiping.
 * Tests of disk trouble build a second ModelCache over a fault-injecting file system, and some
 * then use the fixture's ordinary `cache` on the same folder to show that it recovers.
 */
#include "Norvox/Hub/ModelCache.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/crypto/Sha1.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiskFaults.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <set>

using hubtest::pinned;
using norvox::ModelCache;
using norvox::RemoteFile;
using platform::files::FaultInjectingFileSystem;
using ID = RemoteFile::ContentID;
namespace fs = std::filesystem;

namespace {

class ModelCacheTest : public ::testing::Test {
protected:
    // Nothing creates this folder until write() or the cache does, so a test starts with it
    // absent.
    fs::path folder() const { return root.path() / "repo"; }
    void write(const std::string& relative, std::string_view content) {
        auto file = folder() / relative;
        fs::create_directories(file.parent_path());
        platform::files::writeAtomically(file, content);
    }
    // Does not follow links, so a dangling link still counts as present.
    bool present(const std::string& relative) const { return fs::exists(fs::symlink_status(folder() / relative)); }
    // Returns the raw text, including the newline that the cache writes after the revision.
    std::string marker() const { return platform::files::readText(folder() / ModelCache::revisionMarker); }

    static std::string sha256(std::string_view text) {
        return platform::crypto::hexString(platform::crypto::Sha256::hash(text));
    }
    // Computes the id git gives a file: SHA-1 over "blob ", the size in decimal, a zero byte and
    // then the content. For "g" the hashed bytes are "blob 1", the zero byte and "g".
    static std::string blobId(std::string_view text) {
        std::string blob = "blob " + std::to_string(text.size());
        // Appended as a character because appending the literal "\0" would stop at its terminator
        // and add nothing.
        blob.push_back('\0');
        blob += text;
        return platform::crypto::hexString(platform::crypto::Sha1::hash(blob));
    }

    // The cache folder is a child of this one, so an empty root also proves that nothing was left
    // beside the cache folder.
    testsupport::TempDir root;
    testsupport::LogCapture log;
    const ModelCache cache{platform::files::FileSystem::standard()};
};

} // namespace

TEST_F(ModelCacheTest, PreparationKeepsOrWipesByTheRevisionMarker) {
    write("a.bin", "a");
    // An unmarked folder is acceptable for a branch name such as "main": its files stay and no
    // marker is written.
    cache.prepareForDownload(folder(), "main");
    EXPECT_TRUE(present("a.bin"));
    EXPECT_FALSE(present(ModelCache::revisionMarker));

    // For a pinned commit the same unmarked folder proves nothing about its contents, so it is
    // wiped and then marked.
    cache.prepareForDownload(folder(), pinned);
    EXPECT_FALSE(present("a.bin"));
    EXPECT_EQ(marker(), std::string(pinned) + "\n");

    write("b.bin", "b");
    // The extra blank line and spaces must not matter: the marker is compared without surrounding
    // whitespace.
    write(ModelCache::revisionMarker, std::string(pinned) + "\n  \n");
    cache.prepareForDownload(folder(), pinned);
    EXPECT_TRUE(present("b.bin"));

    cache.prepareForDownload(folder(), "fedcba9876543210fedcba9876543210fedcba98");
    EXPECT_FALSE(present("b.bin"));
    write("c.bin", "c");
    // The folder is still marked with the other commit here, and a marked folder does not serve
    // "main" either. Both the files and the marker go.
    cache.prepareForDownload(folder(), "main");
    EXPECT_FALSE(present("c.bin"));
    EXPECT_FALSE(present(ModelCache::revisionMarker));

    // These bytes are not valid UTF-8. A marker that cannot be read as text still counts as a
    // marker that does not match, so even a request for "main" wipes the folder.
    write(ModelCache::revisionMarker, "\xff\xfe");
    write("d.bin", "d");
    cache.prepareForDownload(folder(), "main");
    EXPECT_FALSE(present("d.bin"));
}

TEST_F(ModelCacheTest, LegacyContentsExistOnlyForUnmarkedPinnedFolders) {
    // The folder does not exist yet, which gives no result instead of an error.
    EXPECT_FALSE(cache.legacyCacheContents(folder(), pinned));
    write("Encoder.mlmodelc/coremldata.bin", "m");
    write("Encoder.mlmodelc/weights/w.bin", "w");
    write("vocab.json", "{}");
    write("vocab.json.partial", "{");
    write("sub/.hidden", "h");
    EXPECT_FALSE(cache.legacyCacheContents(folder(), "main"));
    auto contents = cache.legacyCacheContents(folder(), pinned);
    ASSERT_TRUE(contents);
    // A bundle is listed once by its folder name, and the files inside it do not appear among the
    // loose files. Loose files carry their path relative to the folder, hidden ones are included
    // and partial downloads are left out.
    EXPECT_EQ(contents->bundles, std::set<std::string>{"Encoder.mlmodelc"});
    EXPECT_EQ(contents->files, (std::set<std::string>{"sub/.hidden", "vocab.json"}));
    // Once marked, the folder is no longer a legacy one, even though its contents are unchanged.
    write(ModelCache::revisionMarker, pinned);
    EXPECT_FALSE(cache.legacyCacheContents(folder(), pinned));
}

TEST_F(ModelCacheTest, AdoptionKeepsOnlyWhatTheListingVouchesFor) {
    write("vocab.json", "good");
    write("vocab.json.partial", "x");
    write("vocab.json.partial.etag", "x");
    write("extra.txt", "not listed");
    write("Good.mlmodelc/coremldata.bin", "g");
    write("Bad.mlmodelc/coremldata.bin", "b");
    write("Bad.mlmodelc/weights.bin", "changed");
    // The listing uses repository paths, and the "ANE" argument below is the prefix to strip
    // before comparing with the local ones. Bad.mlmodelc has a matching manifest, but its weights
    // are 7 bytes on disk against the 8 listed.
    std::vector<RemoteFile> listing{
        {"ANE/vocab.json", 4, ID::lfsSHA256(sha256("good"))},
        {"ANE/Good.mlmodelc/coremldata.bin", 1, ID::gitBlobSHA1(blobId("g"))},
        {"ANE/Bad.mlmodelc/coremldata.bin", 1, ID::gitBlobSHA1(blobId("b"))},
        {"ANE/Bad.mlmodelc/weights.bin", 8, ID::gitBlobSHA1(blobId("original"))},
    };
    cache.adoptLegacyCache(folder(), pinned, listing, "ANE");
    EXPECT_TRUE(present("vocab.json"));
    EXPECT_FALSE(present("vocab.json.partial"));
    EXPECT_FALSE(present("vocab.json.partial.etag"));
    EXPECT_FALSE(present("extra.txt"));
    EXPECT_TRUE(present("Good.mlmodelc/coremldata.bin"));
    // One file that does not match costs the whole bundle, including its good manifest, because a
    // mixture of revisions must not pass for a model.
    EXPECT_FALSE(present("Bad.mlmodelc"));
    EXPECT_EQ(marker(), std::string(pinned) + "\n");
}

TEST_F(ModelCacheTest, AMarkerThatCannotBeStoredClaimsNothingAndAdoptionKeepsItsFiles) {
    const std::vector<RemoteFile> listing{{"vocab.json", 4, ID::lfsSHA256(sha256("good"))}};
    // Returns 0 when nothing is thrown, so a call that wrongly succeeds shows up as a mismatch
    // with the expected code.
    auto errorOf = [](auto&& call) {
        try {
            call();
        } catch (const platform::PlatformError& error) {
            return error.code();
        }
        return 0;
    };
    for (const auto& c : testsupport::diskFaults()) {
        // Each fault starts from an empty folder, so that leftovers of the previous case cannot
        // influence it.
        fs::remove_all(folder());
        write("stale.bin", "of another revision");
        FaultInjectingFileSystem files;
        c.arrange(files);
        const ModelCache faulty(files);
        // The old file has to be gone even though the marker cannot be written. Otherwise it could
        // later be taken for part of the pinned revision.
        EXPECT_EQ(errorOf([&] { faulty.prepareForDownload(folder(), pinned); }), c.error) << c.what;
        // Wiped and unmarked: nothing there counts for the pinned revision, and no temporary is left.
        EXPECT_TRUE(fs::is_directory(folder())) << c.what;
        EXPECT_TRUE(fs::is_empty(folder())) << c.what;

        write("vocab.json", "good");
        // Here the file matches the listing, so a failed marker write must not cost it. Without a
        // marker the folder remains a legacy one that can be adopted later.
        EXPECT_EQ(errorOf([&] { faulty.adoptLegacyCache(folder(), pinned, listing, std::nullopt); }), c.error)
            << c.what;
        EXPECT_TRUE(present("vocab.json")) << c.what;
        EXPECT_FALSE(present(ModelCache::revisionMarker)) << c.what;
        cache.adoptLegacyCache(folder(), pinned, listing, std::nullopt); // adopted on the next try
        EXPECT_EQ(marker(), std::string(pinned) + "\n") << c.what;
        EXPECT_TRUE(present("vocab.json")) << c.what;
    }
}

TEST_F(ModelCacheTest, AMarkerWriteKilledDuringAdoptionLeavesNoTemporaryOnceTheFolderIsPrepared) {
    const std::vector<RemoteFile> listing{{"vocab.json", 4, ID::lfsSHA256(sha256("good"))}};
    write("vocab.json", "good");
    FaultInjectingFileSystem files;
    // Stops at the rename that would put the marker in place, when its temporary file has already
    // been written.
    files.crashAt(FaultInjectingFileSystem::Operation::rename);
    EXPECT_THROW(ModelCache(files).adoptLegacyCache(folder(), pinned, listing, std::nullopt), platform::PlatformError);
    ASSERT_EQ(std::distance(fs::directory_iterator(folder()), {}), 2); // the file and the marker's temporary

    // The ordinary cache first completes the adoption. The following preparation finds the
    // matching marker and keeps vocab.json, and after both calls the temporary is gone.
    cache.adoptLegacyCache(folder(), pinned, listing, std::nullopt);
    cache.prepareForDownload(folder(), pinned);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"vocab.json", ModelCache::revisionMarker}));
}

TEST_F(ModelCacheTest, APurgeThatCannotMoveTheFolderAsideDeletesItInPlace) {
    using Operation = FaultInjectingFileSystem::Operation;
    write("Model.mlmodelc/coremldata.bin", "m");
    write("Model.mlmodelc/weights/w.bin", "w");
    FaultInjectingFileSystem files;
    // EXDEV is the error for a rename across file systems. It rules out moving the folder aside,
    // so the purge has to delete it where it stands.
    files.inject({.operation = Operation::rename, .error = EXDEV});
    EXPECT_TRUE(ModelCache(files).purgeCorruptedCache(folder()));
    EXPECT_TRUE(fs::is_empty(root.path()));

    // A file that cannot be deleted either keeps the folder at its path, and says so.
    write("Model.mlmodelc/coremldata.bin", "m");
    write("Model.mlmodelc/weights/w.bin", "w");
    // The rename fault above still holds, so together they leave neither way to get rid of this
    // one file.
    files.inject({.operation = Operation::remove,
                  .error = EACCES,
                  .matches = FaultInjectingFileSystem::is(folder() / "Model.mlmodelc" / "weights" / "w.bin")});
    EXPECT_FALSE(ModelCache(files).purgeCorruptedCache(folder()));
    EXPECT_TRUE(present("Model.mlmodelc/weights/w.bin"));
    // The message names the cache folder, not the file inside it that could not be deleted.
    EXPECT_TRUE(log.contains("Failed to delete cache: Permission denied: " + folder().string()));
    EXPECT_TRUE(log.contains("Will attempt to overwrite during re-download"));
}

TEST_F(ModelCacheTest, ContentIdsMatchOnlyWhenWellFormed) {
    write("f", "content");
    const auto location = folder() / "f";
    // An upper-case id must match too, since hexadecimal digits mean the same in either case.
    auto upper = blobId("content");
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        RemoteFile remote;
        bool matches;
    };
    // "content" is 7 bytes long. A size of -1 leaves the size unchecked, while 8 fails although
    // the hash is right. The malformed ids are one digit short or contain a "g", which is no
    // hexadecimal digit, and a missing id or file never matches.
    const Case cases[] = {
        {{"f", 7, ID::gitBlobSHA1(upper)}, true},
        {{"f", -1, ID::lfsSHA256(sha256("content"))}, true},
        {{"f", 8, ID::lfsSHA256(sha256("content"))}, false},
        {{"f", 7, ID::gitBlobSHA1(blobId("content").substr(1))}, false},
        {{"f", 7, ID::lfsSHA256(std::string(63, 'a') + "g")}, false},
        {{"f", 7, std::nullopt}, false},
        {{"absent", 7, ID::lfsSHA256(sha256("content"))}, false},
    };
    for (const auto& c : cases) {
        // The fallback id is there just for the failure message, because one case has no content
        // id to print.
        EXPECT_EQ(cache.hasMatchingContent(c.remote, folder() / c.remote.path), c.matches)
            << c.remote.contentID.value_or(ID::lfsSHA256("")).value();
    }
    EXPECT_TRUE(cache.contentMatches(ID::lfsSHA256(sha256("content")), location, 7));
}

TEST_F(ModelCacheTest, CompletenessAndLayout) {
    write("Whole.mlmodelc/coremldata.bin", "m");
    // An ".etag" file left beside a finished download does not make the bundle incomplete, whereas
    // a ".partial" file does at any depth, as in Unfinished.mlmodelc.
    write("Whole.mlmodelc/weights/w.bin.partial.etag", "e");
    write("Unfinished.mlmodelc/coremldata.bin", "m");
    write("Unfinished.mlmodelc/weights/deep/w.partial", "p");
    write("Empty.mlmodelc/model.mil", "m");
    write("Flat.mlmodelc", "not a folder");
    write("vocab.json", "{}");
    const std::set<std::string> required{"Whole.mlmodelc", "Unfinished.mlmodelc", "Empty.mlmodelc", "Flat.mlmodelc",
                                         "Gone.mlmodelc",  "vocab.json",          "tokens.txt"};
    // The order is that of the sorted set, in which capital letters come before small ones, so
    // "tokens.txt" is last.
    EXPECT_EQ(cache.incompleteFiles(folder(), required),
              (std::vector<std::string>{"Empty.mlmodelc", "Flat.mlmodelc", "Gone.mlmodelc", "Unfinished.mlmodelc",
                                        "tokens.txt"}));
    // This check asks just whether something exists at the path. The unfinished, empty and flat
    // bundles therefore pass it, although they are incomplete.
    EXPECT_EQ(cache.missingModels(folder(), required), (std::vector<std::string>{"Gone.mlmodelc", "tokens.txt"}));
    try {
        cache.verifyModelsPresent(folder(), required);
        FAIL();
    } catch (const norvox::DownloadError& error) {
        // Two names are missing and the error carries the first in set order.
        EXPECT_EQ(error.path(), "Gone.mlmodelc");
    }
    struct Case {
        const char* name;
        int code;
        std::string path;
        const char* description;
    };
    // Each defect has its own path in the error: for a bundle without a manifest it points at the
    // absent manifest, otherwise at the bundle itself.
    const Case cases[] = {
        {"Gone.mlmodelc", 4, "Gone.mlmodelc", "Model file not found: Gone.mlmodelc"},
        {"Flat.mlmodelc", 259, "Flat.mlmodelc", "Model path is not a directory: Flat.mlmodelc"},
        {"Empty.mlmodelc", 259, "Empty.mlmodelc/coremldata.bin", "Missing coremldata.bin in model: Empty.mlmodelc"},
    };
    for (const auto& c : cases) {
        try {
            cache.validateCompiledModelLayout(folder() / c.name, c.name);
            ADD_FAILURE() << c.name;
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.userInfoValue(platform::ErrorKey::filePath), (folder() / c.path).string());
            EXPECT_STREQ(error.what(), c.description);
        }
    }
    EXPECT_TRUE(log.contains("Missing coremldata.bin in Empty.mlmodelc"));
}

TEST_F(ModelCacheTest, UndersizedFilesAreDescribed) {
    write("sub-free.bin", "12345");
    // Without the "S" prefix these are local names. zero.bin is absent too, but 0 bytes is not
    // less than the published 0, so it is not reported, and sub-free.bin has exactly its 5 bytes.
    std::vector<RemoteFile> listing{{"S/missing.bin", 10, std::nullopt},
                                    {"S/sub-free.bin", 5, std::nullopt},
                                    {"S/zero.bin", 0, std::nullopt},
                                    {"S/short.bin", 9, std::nullopt}};
    write("short.bin", "1234");
    EXPECT_EQ(cache.undersizedFiles(listing, folder(), "S"),
              (std::vector<std::string>{"missing.bin (0/10 bytes)", "short.bin (4/9 bytes)"}));
}

TEST_F(ModelCacheTest, PurgeLeavesNothingAtTheFolderPath) {
    // Purging a folder that does not exist counts as success and logs nothing.
    EXPECT_TRUE(cache.purgeCorruptedCache(folder()));
    EXPECT_TRUE(log.entries().empty());
    write("deep/a.bin", "a");
    EXPECT_TRUE(cache.purgeCorruptedCache(folder()));
    EXPECT_FALSE(fs::exists(folder()));
    // A copy that was moved aside for deletion would still be here, so this shows that it was
    // removed as well.
    EXPECT_TRUE(fs::is_empty(root.path()));
    EXPECT_TRUE(log.contains("Successfully deleted corrupted cache at " + folder().string()));
}

TEST_F(ModelCacheTest, BlockingFilesGoOnlyBelowTheModelsRoot) {
    const auto models = root.path() / "models";
    fs::create_directories(models);
    // The stray file sits where the repository folder belongs, below the models root, so the cache
    // may delete it to make room.
    platform::files::writeAtomically(models / "repo", "stray file");
    cache.createDirectoryRobustly(models / "repo" / "a" / "b", models);
    EXPECT_TRUE(fs::is_directory(models / "repo" / "a" / "b"));
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (models / "repo").string()));

    const auto blocked = root.path() / "user-file";
    platform::files::writeAtomically(blocked, "keep me");
    // Here the blocking file lies above the models root. It belongs to somebody else, so the call
    // must fail and leave its content untouched.
    EXPECT_THROW(cache.createDirectoryRobustly(blocked / "Models" / "repo", blocked / "Models"),
                 platform::PlatformError);
    EXPECT_EQ(platform::files::readText(blocked), "keep me");
}

TEST_F(ModelCacheTest, MissingFileErrors) {
    auto wrap = [](platform::PlatformError error) { return std::make_exception_ptr(std::move(error)); };
    auto inner = std::make_shared<platform::PlatformError>(platform::PlatformError::posix(ENOENT));
    EXPECT_TRUE(ModelCache::isMissingFile(wrap(platform::PlatformError::posix(ENOENT, "x"))));
    EXPECT_TRUE(ModelCache::isMissingFile(wrap(platform::PlatformError(platform::ErrorDomain::cocoa, 260))));
    EXPECT_TRUE(ModelCache::isMissingFile(wrap(platform::PlatformError(platform::ErrorDomain::cocoa, 4))));
    // The outer error says nothing about a missing file. The answer comes from the underlying
    // ENOENT, so the chain of causes has to be followed.
    EXPECT_TRUE(ModelCache::isMissingFile(wrap(platform::PlatformError("Other", 1, {}, inner))));
    EXPECT_FALSE(ModelCache::isMissingFile(wrap(platform::PlatformError::posix(EACCES))));
    EXPECT_FALSE(ModelCache::isMissingFile(std::make_exception_ptr(std::runtime_error("x"))));
    // An absent path gives an empty result here instead of an exception.
    EXPECT_FALSE(cache.attributesIfPresent(folder() / "none"));
}

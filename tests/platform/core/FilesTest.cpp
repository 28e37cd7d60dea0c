/*
 * Exercises atomic writes, folder creation, memory mapping, tree copying and size-limited reads
 * against the real file system, with a temporary folder or home set up in each test. Inputs are
 * mostly made with the atomic write itself, and results are read back through the matching read
 * helper or a folder listing, so a fault in writing can show up in several tests. Refusals are
 * expected as PlatformError, and where the cause matters the posix code is compared as well. One
 * test lowers a process-wide limit through a guard object whose scope ends before the results are
 * checked.
 */
#include "platform/core/Files.hpp"

#include "platform/core/PlatformError.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::PlatformError;
using namespace platform::files;

namespace {

// Hidden files are listed too, so a leftover temporary shows up whatever its name. The iteration
// order is unspecified, so comparing the result with a fixed list is dependable just for folders
// expected to hold one entry.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Lowers the file-size limit so that a large write fails half-way with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write returns EFBIG instead, so this must come before the limit is lowered.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit moves. An unprivileged process cannot raise its hard limit again, so
        // lowering that one would make the restore in the destructor fail.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse order: the limit is raised before the old signal handling
    // returns, so the low limit never meets the default action.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int);
};

} // namespace

TEST(AtomicWrite, ReplacesTheFileWithTheGivenMode) {
    testsupport::TempDir dir;
    auto path = dir / "settings.json";
    writeAtomically(path, std::string_view("old"));
    writeAtomically(path, std::string_view("new"), 0600);
    EXPECT_EQ(readText(path), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also carries the file type, and the mask leaves the permission bits. The mode must
    // be that of the second write, although the file already existed.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailureMidWriteKeepsTheOldFileAndLeavesNoTemporary) {
    testsupport::TempDir dir;
    auto path = dir / "data.bin";
    writeAtomically(path, std::string_view("intact"));
    std::string large(1 << 20, 'x');
    {
        // The 1048576 bytes cannot fit under 4096, so the write breaks off after it has begun. The
        // block lifts the limit again before the checks, because it applies to the whole process,
        // including any file the test runner writes.
        FileSizeLimit limit(4096);
        EXPECT_THROW(writeAtomically(path, std::string_view(large)), PlatformError);
    }
    EXPECT_EQ(readText(path), "intact");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicWrite, MissingFolderIsAPosixError) {
    testsupport::TempDir dir;
    try {
        writeAtomically(dir / "missing" / "f", std::string_view("x"));
        FAIL() << "expected an error";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.is(platform::ErrorDomain::posix, ENOENT));
    }
}

TEST(CreateDirectories, MakesParentsAndRefusesAFileInTheWay) {
    testsupport::TempDir dir;
    createDirectories(dir / "a/b/c", 0700);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    createDirectories(dir / "a/b/c"); // existing is fine
    writeAtomically(dir / "file", std::string_view("x"));
    // A file can block the path as its last part or as a parent of it, and both must throw.
    EXPECT_THROW(createDirectories(dir / "file"), PlatformError);
    EXPECT_THROW(createDirectories(dir / "file" / "below"), PlatformError);
}

TEST(MappedFile, MapsContentsAndEmptyFiles) {
    testsupport::TempDir dir;
    writeAtomically(dir / "f", std::string_view("abc"));
    writeAtomically(dir / "empty", std::string_view(""));
    MappedFile mapped(dir / "f");
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(static_cast<char>(mapped.bytes()[2]), 'c');
    // mmap refuses a length of zero, so an empty file must be handled apart from the ordinary
    // mapping.
    EXPECT_EQ(MappedFile(dir / "empty").size(), 0u);
    EXPECT_THROW(MappedFile(dir / "absent"), PlatformError);
    // POSIX lets a folder be opened for reading, so a successful open does not prove that there is
    // something to map.
    EXPECT_THROW(MappedFile(dir.path()), PlatformError);
}

TEST(MappedFile, DroppedPagesReadTheSameAgain) {
    testsupport::TempDir dir;
    // 20603 bytes, so the last page is only partly filled by the file.
    std::string contents(std::size_t{5} * 4096 + 123, '\0');
    // The low byte of i * 7 repeats every 256 bytes, which would make the 4096-byte blocks
    // identical. Adding i / 4096 shifts each block by its number: byte 0 is 0 and byte 4096 is 1,
    // so content from the wrong page is noticed.
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 7 + i / 4096);
    writeAtomically(dir / "f", std::string_view(contents));
    const MappedFile mapped(dir / "f");
    // The first range below runs from byte 100 to 12388. With 4096-byte pages it covers pages 1
    // and 2 whole, but pages 0 and 3 only in part.
    const auto bytes = mapped.bytes();
    // A range with ragged ends, then all of it, then nothing.
    mapped.dropPages(bytes.subspan(100, std::size_t{3} * 4096));
    mapped.dropPages(bytes);
    mapped.dropPages(bytes.subspan(10, 0));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), contents);
}

TEST(CopyTree, CopiesNestedFoldersAndRefusesLinksAndExistingTargets) {
    testsupport::TempHome home;
    const auto from = home.path() / "Model.mlmodelc";
    createDirectories(from / "weights");
    writeAtomically(from / "coremldata.bin", "manifest");
    // Long enough that a copy in chunks of, say, 65536 bytes needs four rounds, the last one
    // short.
    writeAtomically(from / "weights" / "weight.bin", std::string(200000, 'w'));
    auto& files = FileSystem::standard();
    copyTree(files, from, home.path() / "Copy.mlmodelc");
    EXPECT_EQ(readText(home.path() / "Copy.mlmodelc" / "coremldata.bin"), "manifest");
    EXPECT_EQ(readText(home.path() / "Copy.mlmodelc" / "weights" / "weight.bin"), std::string(200000, 'w'));

    // An existing target is not merged into.
    EXPECT_THROW(copyTree(files, from, home.path() / "Copy.mlmodelc"), PlatformError);
    // Added after the successful copy, so the link is the one new reason for the next copy to
    // fail. Its target need not exist.
    fs::create_symlink("/etc/hostname", from / "link");
    EXPECT_THROW(copyTree(files, from, home.path() / "Linked.mlmodelc"), PlatformError);
    EXPECT_FALSE(fs::exists(home.path() / "Linked.mlmodelc" / "link"));
    EXPECT_THROW(copyTree(files, home.path() / "none", home.path() / "x"), PlatformError);
}

TEST(ReadRegularFile, ReadsUpToTheLimitAndRefusesEverythingElseWithoutWaiting) {
    testsupport::TempHome home;
    auto& files = FileSystem::standard();
    const auto file = home.path() / "record";
    writeAtomically(file, std::string(200000, 'r'));
    EXPECT_EQ(readRegularFile(files, file, 200000).size(), 200000u); // exactly the limit
    writeAtomically(home.path() / "empty", "");
    EXPECT_TRUE(readRegularFile(files, home.path() / "empty", 10).empty());

    fs::create_symlink(file, home.path() / "link");
    ASSERT_EQ(::mkfifo((home.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(home.path() / "folder");
    struct Case {
        fs::path path;
        std::uint64_t limit;
        int error;
    };
    // The first row is one byte over its limit. The link leads to a file that would fit, so ELOOP
    // shows that the link itself is refused. /dev/zero never ends, and a plain blocking open of a
    // fifo without a writer waits, so a regression in those rows may hang the test rather than
    // fail it.
    const Case cases[] = {
        {file, 199999, EFBIG},
        {home.path() / "link", 1 << 20, ELOOP},
        {"/dev/zero", 1 << 20, EINVAL},
        {home.path() / "fifo", 1 << 20, EINVAL},
        {home.path() / "folder", 1 << 20, EINVAL},
        {home.path() / "missing", 1 << 20, ENOENT},
    };
    for (const auto& c : cases) {
        try {
            readRegularFile(files, c.path, c.limit);
            ADD_FAILURE() << c.path << " was read";
        } catch (const PlatformError& error) {
            EXPECT_TRUE(error.is(platform::ErrorDomain::posix, c.error)) << error.what();
            // The error names the path that was asked for, so for the link it is not the target's
            // path.
            EXPECT_EQ(error.userInfoValue(platform::ErrorKey::filePath), c.path.string());
        }
    }
}

/*
 * Exercises the file system layer on real temporary folders: first the plain POSIX operations and
 * their error codes, then the helpers built on them, and last the wrapper that injects faults.
 * Failures are expected as PlatformError with an errno value, which errnoOf turns into a number.
 * The fault tests write a good file first, arrange a failure or a crash, and then look at the
 * folder to see that the old or the new content is whole and which names remain.
 */
#include "platform/core/FileSystem.hpp"

#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "tests/support/DiskFaults.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::PlatformError;
using namespace platform::files;

namespace {

// Gives the code of the PlatformError that the call throws, or 0 when it throws nothing, so 0
// means success in the checks below. Other exceptions pass through and fail the test.
template <typename Call> int errnoOf(Call&& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::posix);
        return error.code();
    }
    return 0;
}

std::string readAt(File& file, std::uint64_t offset, std::size_t length) {
    std::string text(length, '\0');
    // Cut to the number of bytes really read, so a read past the end gives a shorter or empty text
    // instead of trailing zeros.
    text.resize(file.readAt(offset, std::as_writable_bytes(std::span(text))));
    return text;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : FileSystem::standard().list(folder))
        names.push_back(entry.filename().string());
    // A directory lists its entries in no particular order, so they are sorted to compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(PosixFileSystem, OpenRefusesWhatItsFlagsForbid) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    writeAtomically(dir / "file", std::string_view("abc"));
    fs::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* what;
        fs::path path;
        OpenOptions options;
        int error;
    };
    // The last case expects ENOTDIR and not ENOENT: the parent in that path exists but is a
    // regular file.
    const Case cases[] = {
        {"exclusive creation of an existing file",
         dir / "file",
         {.access = Access::write, .create = true, .exclusive = true},
         EEXIST},
        {"no-follow open of a link", dir / "link", {.noFollow = true}, ELOOP},
        {"a missing file without create", dir / "missing", {}, ENOENT},
        {"creation below a file", dir / "file" / "below", {.access = Access::write, .create = true}, ENOTDIR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errnoOf([&] { files.open(c.path, c.options); }), c.error) << c.what;
    EXPECT_EQ(readText(dir / "link"), "abc"); // a plain open follows the link
}

TEST(PosixFileSystem, WritesAppendsTruncatesAndReadsAtAnOffset) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    const auto path = dir / "data";
    auto file = files.open(path, {.access = Access::readWrite, .create = true, .mode = 0600});
    file->write(asBytes("hello world"));
    EXPECT_EQ(readAt(*file, 6, 5), "world");
    EXPECT_EQ(readAt(*file, 9, 10), "ld"); // short at the end
    EXPECT_EQ(readAt(*file, 50, 4), "");
    // Leaves "hello", the text that the append further down continues.
    file->truncate(5);
    file->sync();
    EXPECT_EQ(file->status().size, 5u);
    EXPECT_EQ(file->status().type, FileType::regular);
    file->close();
    // After close the file must report EBADF for further use. Closing the old descriptor number
    // again could hit a file opened since.
    EXPECT_EQ(errnoOf([&] { file->close(); }), EBADF);
    EXPECT_EQ(errnoOf([&] { file->write(asBytes("x")); }), EBADF);

    auto appending = files.open(path, {.access = Access::write, .append = true});
    appending->write(asBytes(" again"));
    appending->close();
    EXPECT_EQ(readText(path), "hello again");
    // The truncation happens in the open itself; nothing is written before the close.
    files.open(path, {.access = Access::write, .truncate = true})->close();
    EXPECT_EQ(readText(path), "");
}

TEST(PosixFileSystem, AnAdvisoryLockKeepsOtherOpensOutUntilClosed) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    const OpenOptions options{.access = Access::readWrite, .create = true};
    auto first = files.open(dir / "lock", options);
    // The second open is in the same process on purpose: the lock belongs to the open file, not to
    // the process. With per-process record locks the second tryLock would succeed.
    auto second = files.open(dir / "lock", options);
    ASSERT_TRUE(first->tryLock());
    EXPECT_FALSE(second->tryLock());
    first->close();
    EXPECT_TRUE(second->tryLock());
}

TEST(PosixFileSystem, StatusListRemoveAndRename) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    writeAtomically(dir / "file", std::string_view("12345"));
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");

    EXPECT_EQ(files.status(dir / "file", FollowLinks::no)->size, 5u);
    EXPECT_EQ(files.status(dir / "folder", FollowLinks::no)->type, FileType::directory);
    EXPECT_EQ(files.status(dir / "link", FollowLinks::no)->type, FileType::symlink);
    EXPECT_EQ(files.status(dir / "link", FollowLinks::yes)->type, FileType::regular);
    // A missing path gives an empty status, not an exception, and so does a path that leads
    // through a regular file.
    EXPECT_FALSE(files.status(dir / "missing", FollowLinks::no));
    EXPECT_FALSE(files.status(dir / "file" / "below", FollowLinks::no));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"file", "folder", "link"}));

    writeAtomically(dir / "folder" / "inner", std::string_view("x"));
    // remove takes a single entry and is not recursive, so a folder has to be emptied first.
    EXPECT_EQ(errnoOf([&] { files.remove(dir / "folder"); }), ENOTEMPTY);
    EXPECT_EQ(errnoOf([&] { files.createDirectory(dir / "folder", 0755); }), EEXIST);
    // Moving inner out also empties the folder, which lets the next remove succeed.
    files.rename(dir / "folder" / "inner", dir / "file"); // replaces
    files.remove(dir / "folder");
    // Removes the link itself; the file it points to is still read below.
    files.remove(dir / "link");
    EXPECT_EQ(readText(dir / "file"), "x");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(errnoOf([&] { files.rename(dir / "missing", dir / "file"); }), ENOENT);
    EXPECT_GT(files.availableSpace(dir.path()), 0u);
}

TEST(PosixFileSystem, ResolvesLinksAndTellsOneFileByItsIdentity) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    writeAtomically(dir / "file", std::string_view("12345"));
    writeAtomically(dir / "other", std::string_view("12345"));
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "folder" / "link");
    // Relative targets count from the folder that holds the link, so chain leads to folder/link
    // and on to file, and up leads back to the temporary folder.
    fs::create_symlink("link", dir / "folder" / "chain");
    fs::create_directory_symlink("..", dir / "folder" / "up");
    fs::create_hard_link(dir / "file", dir / "hard");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");

    // The temporary folder may itself be reached through a link, so expected paths start from its
    // canonical form.
    const auto real = fs::canonical(dir.path());
    EXPECT_EQ(files.resolve(dir / "folder" / "chain"), real / "file");
    EXPECT_EQ(files.resolve(dir / "folder" / "up" / "folder" / "." / "link"), real / "file");
    EXPECT_EQ(files.resolve(dir / "folder" / "up"), real);
    EXPECT_EQ(errnoOf([&] { files.resolve(dir / "missing"); }), ENOENT);
    // The link exists but its target does not, and resolving needs the target.
    EXPECT_EQ(errnoOf([&] { files.resolve(dir / "dangling"); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { files.resolve(dir / "loop"); }), ELOOP);

    // Dereferences the status unchecked, so use it only for paths that exist.
    const auto identity = [&](const fs::path& path, FollowLinks follow) {
        return files.status(path, follow)->identity;
    };
    const auto file = identity(dir / "file", FollowLinks::no);
    EXPECT_EQ(identity(dir / "folder" / "chain", FollowLinks::yes), file);
    // A hard link is a second name for the same file, so the identity is equal even without
    // following anything.
    EXPECT_EQ(identity(dir / "hard", FollowLinks::no), file);
    EXPECT_NE(identity(dir / "folder" / "link", FollowLinks::no), file); // the link itself
    EXPECT_NE(identity(dir / "other", FollowLinks::no), file);           // same size and content
    EXPECT_EQ(identity(dir / "folder" / "up", FollowLinks::yes), identity(dir.path(), FollowLinks::no));
    EXPECT_EQ(files.open(dir / "hard", {.access = Access::read})->status().identity, file);
}

TEST(FileHelpers, RemoveAllTakesATreeButNeverWhatALinkPointsAt) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    createDirectories(files, dir / "tree" / "a" / "b");
    writeAtomically(dir / "tree" / "a" / "b" / "leaf", std::string_view("x"));
    writeAtomically(dir / "kept", std::string_view("outside"));
    fs::create_directory(dir / "keptFolder");
    // One link to a file and one to a folder, at different depths. Both must be deleted as links,
    // while kept and keptFolder outside the tree stay.
    fs::create_symlink(dir / "kept", dir / "tree" / "fileLink");
    fs::create_symlink(dir / "keptFolder", dir / "tree" / "a" / "folderLink");
    removeAll(files, dir / "tree");
    removeAll(files, dir / "tree"); // nothing there is fine
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"kept", "keptFolder"}));
    EXPECT_EQ(readText(dir / "kept"), "outside");
}

TEST(FileHelpers, RenameOverCopiesAcrossFileSystemsAndKeepsThePermissions) {
    testsupport::TempDir dir;
    FaultInjectingFileSystem files;
    writeAtomically(dir / "source", std::string_view("moved content"), 0600);
    writeAtomically(dir / "target", std::string_view("old"));
    // The first rename of source fails as it would between two file systems, which forces the
    // copy. The fault matches only source and fires once, so a rename that puts the copy in place
    // still goes through.
    files.inject({.operation = FaultInjectingFileSystem::Operation::rename,
                  .error = EXDEV,
                  .matches = FaultInjectingFileSystem::is(dir / "source"),
                  .times = 1});
    renameOver(files, dir / "source", dir / "target");
    EXPECT_EQ(readText(dir / "target"), "moved content");
    // The copy has to take over 0600 from the source, not keep the mode of the file it replaces.
    EXPECT_EQ(files.status(dir / "target", FollowLinks::no)->permissions, 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});

    // Only EXDEV leads to a copy. Another error is passed on, with the source untouched and
    // neither a new target nor a temporary left behind.
    files.inject({.operation = FaultInjectingFileSystem::Operation::rename, .error = EACCES});
    EXPECT_EQ(errnoOf([&] { renameOver(files, dir / "target", dir / "other"); }), EACCES);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});
}

TEST(TemporaryFile, HasExactlyItsModeAndIsGoneUnlessCommitted) {
    testsupport::TempDir dir;
    auto& files = FileSystem::standard();
    const auto target = dir / "target";
    // Under this umask a plain creation would cut 0644 and 0604 down to 0600, so the mode checks
    // prove that the exact mode is set regardless. The old mask is restored below, as it applies
    // to the whole process.
    const mode_t previous = ::umask(0077);
    {
        TemporaryFile abandoned(files, target, 0644);
        abandoned.write(asBytes("never seen"));
        // A temporary in the target's own folder can replace it by a rename within one file
        // system.
        EXPECT_EQ(abandoned.path().parent_path(), dir.path());
        EXPECT_EQ(files.status(abandoned.path(), FollowLinks::no)->permissions, 0644u);
    }
    // The scope ended without a commit, so the destructor has removed the file.
    EXPECT_TRUE(namesIn(dir.path()).empty());
    TemporaryFile kept(files, target, 0604);
    kept.write(asBytes("content"));
    kept.commit();
    ::umask(previous);
    EXPECT_EQ(readText(target), "content");
    EXPECT_EQ(files.status(target, FollowLinks::no)->permissions, 0604u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});
}

TEST(FaultInjectingFileSystem, AFailedAtomicWriteKeepsTheOldFileAndLeavesNoTemporary) {
    auto cases = testsupport::diskFaults();
    // Adds a failure at close to the shared disk faults, since some file systems report a full
    // quota only then.
    cases.push_back({"failing close",
                     [](FaultInjectingFileSystem& files) {
                         files.inject({.operation = FaultInjectingFileSystem::Operation::close, .error = EDQUOT});
                     },
                     EDQUOT});
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        FaultInjectingFileSystem files;
        // Written before the fault is arranged, so the old content is in place when the
        // replacement fails.
        writeAtomically(files, dir / "data", std::string_view("intact"));
        c.arrange(files);
        EXPECT_EQ(errnoOf([&] { writeAtomically(files, dir / "data", std::string_view("replacement")); }), c.error)
            << c.what;
        EXPECT_EQ(readText(dir / "data"), "intact") << c.what;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data"}) << c.what;
    }
}

TEST(FaultInjectingFileSystem, AWriterKilledAtAnyStepLeavesTheOldOrTheNewFile) {
    testsupport::TempDir dir;
    const auto target = dir / "data";
    writeAtomically(target, std::string_view("old"));
    // A run without faults counts the operations of one atomic write, and the loop below then
    // stops the writer at each of them in turn.
    FaultInjectingFileSystem dryRun;
    writeAtomically(dryRun, target, std::string_view("new"));
    const auto steps = dryRun.events().size();
    ASSERT_GE(steps, 6u); // open, chmod, write, sync, close, rename, folder sync

    bool someLeftATemporary = false;
    for (std::size_t step = 0; step < steps; ++step) {
        // An earlier round may have got as far as the new content, so each one starts again from
        // the old.
        writeAtomically(target, std::string_view("old"));
        FaultInjectingFileSystem files;
        files.crashAfter(step);
        // An exception is not demanded, but if one comes it must carry EIO, the code that calls
        // get after the crash.
        try {
            writeAtomically(files, target, std::string_view("new"));
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), EIO);
        }
        EXPECT_TRUE(files.crashed()) << step;
        const auto text = readText(target);
        EXPECT_TRUE(text == "old" || text == "new") << step << ": " << text;
        const auto names = namesIn(dir.path());
        // More than one name means that a temporary lies beside the target.
        someLeftATemporary |= names.size() > 1;
        for (const auto& name : names) {
            EXPECT_TRUE(name == "data" || (name.starts_with(".data.") && name.ends_with(".tmp"))) << name;
        }
        // Leftovers are cleared with the real file system, because the crashed one refuses all
        // calls. Otherwise they would still be there in the next round and be counted again.
        for (const auto& path : FileSystem::standard().list(dir.path())) {
            if (path != target) fs::remove(path);
        }
    }
    EXPECT_TRUE(someLeftATemporary); // a killed writer cannot clean up after itself
}

TEST(FaultInjectingFileSystem, FaultsMatchPathsSkipCallsAndRunOut) {
    using Operation = FaultInjectingFileSystem::Operation;
    testsupport::TempDir dir;
    FaultInjectingFileSystem files;
    // skip and times count only calls that match. The first name ending in -denied passes, the
    // next two fail and the fourth passes again, while plain in between uses up nothing.
    files.inject({.operation = Operation::createDirectory,
                  .error = EACCES,
                  .matches = FaultInjectingFileSystem::endingWith("-denied"),
                  .skip = 1,
                  .times = 2});
    const auto attempt = [&](const char* name) { return errnoOf([&] { files.createDirectory(dir / name, 0755); }); };
    EXPECT_EQ(attempt("a-denied"), 0); // skipped
    EXPECT_EQ(attempt("plain"), 0);    // not matched
    EXPECT_EQ(attempt("b-denied"), EACCES);
    EXPECT_EQ(attempt("c-denied"), EACCES);
    EXPECT_EQ(attempt("d-denied"), 0); // spent
    // Failed and skipped calls are counted too: a, plain, b, c and d make five, of which two are
    // marked as failed.
    EXPECT_EQ(files.count(Operation::createDirectory), 5u);
    EXPECT_EQ(files.count(Operation::createDirectory, FaultInjectingFileSystem::below(dir.path())), 5u);
    const auto events = files.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.failed; }), 2);

    // The crash waits for the first remove directly in this folder, so the status call before it
    // still works.
    files.crashAt(Operation::remove, FaultInjectingFileSystem::directlyIn(dir.path()));
    EXPECT_EQ(errnoOf([&] { files.status(dir / "plain", FollowLinks::no); }), 0);
    EXPECT_EQ(errnoOf([&] { files.remove(dir / "plain"); }), EIO);
    EXPECT_EQ(errnoOf([&] { files.status(dir / "plain", FollowLinks::no); }), EIO); // everything after a crash
    // Asks the real file system, which shows that the failed remove did not touch the folder.
    EXPECT_TRUE(fs::exists(dir / "plain"));
    // Ends the crashed state, and the same remove now succeeds.
    files.heal();
    files.remove(dir / "plain");
    EXPECT_FALSE(fs::exists(dir / "plain"));

    files.inject(
        {.operation = Operation::resolve, .error = ELOOP, .matches = FaultInjectingFileSystem::is(dir.path())});
    EXPECT_EQ(errnoOf([&] { files.resolve(dir.path()); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { files.resolve(dir / ".."); }), 0); // not matched
    // Both calls count, the one that failed and the one that the path filter let through.
    EXPECT_EQ(files.count(Operation::resolve), 2u);
}

#include "ParlixShell/Sealed/ArchiveStore.hpp"

#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "platform/keystore/KeyStore.hpp"
#include "tests/ParlixShell/SealedHome.hpp"
#include "tests/ParlixShell/TextBytes.hpp"
#include "tests/support/DiskFaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

using namespace parlix;
using platform::Uuid;
using platform::files::FaultInjectingFileSystem;
using Bytes = ArchiveStore::Bytes;

using testsupport::bytesOf;
using testsupport::setModified;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<Uuid> entryIds(const std::vector<ArchiveStore::Entry>& entries) {
    std::vector<Uuid> ids;
    for (const auto& entry : entries)
        ids.push_back(entry.id);
    return ids;
}

class ArchiveStoreTest : public ::testing::Test {
protected:
    testsupport::SealedHome home;
    const ArchiveStore drafts = ArchiveStore::drafts(home.secrets, home.privateRoot());
    const ArchiveStore history = ArchiveStore::history(home.secrets, home.privateRoot());
};

} // namespace

TEST_F(ArchiveStoreTest, WritesPrivateFilesUnderTheDataRootAndReadsThemBack) {
    EXPECT_EQ(StorageIdentity::root(), home.path() / ".local/share/pro.tovrek.parlix.pro");
    Uuid id = Uuid::random();
    ASSERT_TRUE(drafts.write(id, bytesOf("first")));
    ASSERT_TRUE(drafts.write(id, bytesOf("second"))); // replaced whole

    auto file = home.privateRoot() / "drafts" / (id.string() + ".pxv");
    EXPECT_EQ(drafts.fileFor(id), file);
    EXPECT_EQ(modeOf(home.privateRoot()), 0700u);
    EXPECT_EQ(modeOf(home.privateRoot() / "drafts"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(drafts.read(id), bytesOf("second"));
    EXPECT_EQ(entryIds(drafts.entries()), std::vector<Uuid>{id});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.privateRoot() / "drafts"), {}), 1);

    // A private root widened by hand is narrowed again by the next operation.
    std::filesystem::permissions(home.privateRoot(), std::filesystem::perms(0755));
    history.entries();
    EXPECT_EQ(modeOf(home.privateRoot()), 0700u);
    EXPECT_EQ(home.logLines().size(), 1u); // only the key's creation
}

TEST_F(ArchiveStoreTest, ListsOnlyCanonicalObjectsOldestFirstAndStably) {
    Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    for (const auto& id : {a, b, c})
        ASSERT_TRUE(history.write(id, bytesOf("x")));
    auto folder = home.privateRoot() / "history";
    for (const char* stray : {"not-a-uuid.pxv", "notes.txt", ".hidden.pxv"})
        std::ofstream(folder / stray) << "x";
    // The store writes upper case; a lower-case name could not be read or deleted, so it is not listed.
    std::string lower = Uuid::random().string();
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(ch));
    std::ofstream(folder / (lower + ".pxv")) << "x";
    std::ofstream(folder / (Uuid::random().string() + ".PXV")) << "x";

    setModified(history.fileFor(a), 3000);
    setModified(history.fileFor(b), 1000);
    setModified(history.fileFor(c), 2000);
    EXPECT_EQ(entryIds(history.entries()), (std::vector<Uuid>{b, c, a}));

    // Equal times keep the listing's order.
    setModified(history.fileFor(a), 1000);
    setModified(history.fileFor(c), 1000);
    std::vector<Uuid> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        auto stem = entry.path().stem().string();
        if (entry.path().extension() == ".pxv" && Uuid::parse(stem) && Uuid::parse(stem)->string() == stem) {
            listed.push_back(*Uuid::parse(stem));
        }
    }
    EXPECT_EQ(entryIds(history.entries()), listed);
}

TEST_F(ArchiveStoreTest, AFolderThatIsMissingIsCreatedAndEmpty) {
    EXPECT_TRUE(drafts.entries().empty());
    EXPECT_EQ(modeOf(home.privateRoot() / "drafts"), 0700u);
    auto loaded = drafts.loadAll();
    EXPECT_TRUE(loaded.payloads.empty());
    EXPECT_EQ(loaded.unreadable, 0);
    EXPECT_EQ(drafts.read(Uuid::random()), std::nullopt);
    EXPECT_TRUE(home.logLines().empty());
}

TEST_F(ArchiveStoreTest, AMisplacedObjectIsLoggedCountedAndLeftInPlace) {
    Uuid good = Uuid::random(), moved = Uuid::random();
    ASSERT_TRUE(history.write(good, bytesOf("record")));
    ASSERT_TRUE(drafts.write(moved, bytesOf("audio")));
    std::filesystem::copy_file(drafts.fileFor(moved), history.fileFor(moved));
    home.clearLog();

    auto loaded = history.loadAll();
    ASSERT_EQ(loaded.payloads.size(), 1u);
    EXPECT_EQ(loaded.payloads[0].first, good);
    EXPECT_EQ(loaded.payloads[0].second, bytesOf("record"));
    EXPECT_EQ(loaded.unreadable, 1);
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"архив/history: объект " + moved.string() +
                                                        " не открылся — конверт лежит не на своём месте"});
    EXPECT_TRUE(std::filesystem::exists(history.fileFor(moved)));
}

TEST_F(ArchiveStoreTest, FailuresAreLoggedAndReportedAsFalse) {
    Uuid id = Uuid::random();
    EXPECT_FALSE(drafts.remove(id));
    ASSERT_EQ(home.logLines().size(), 1u);
    EXPECT_EQ(home.logLines()[0].rfind("архив/drafts: объект " + id.string() + " не удалился — ", 0), 0u)
        << home.logLines()[0];

    ASSERT_TRUE(drafts.write(id, bytesOf("x")));
    EXPECT_TRUE(drafts.remove(id));
    EXPECT_FALSE(std::filesystem::exists(drafts.fileFor(id)));

    // A refusing key store: nothing is written.
    testsupport::SealedHome locked;
    locked.keys().scriptRead(platform::keystore::KeyStoreStatus::interactionNotAllowed);
    const auto& refused = locked.history.store();
    EXPECT_FALSE(refused.write(id, bytesOf("x")));
    EXPECT_EQ(locked.logLines(), std::vector<std::string>{"архив/history: объект не сохранился — связка ключей не "
                                                          "отдала ключ архива (код -25308) — архив сейчас не открыть"});
    EXPECT_TRUE(refused.entries().empty());
}

TEST_F(ArchiveStoreTest, AWriteTheDiskRefusesKeepsTheOldObjectAndLeavesNoTemporary) {
    Uuid id = Uuid::random();
    ASSERT_TRUE(drafts.write(id, bytesOf("kept")));
    for (const auto& c : testsupport::diskFaults()) {
        FaultInjectingFileSystem files;
        c.arrange(files);
        const ArchiveStore faulty{home.secrets, home.privateRoot(), "draft", "drafts", files};
        home.clearLog();
        EXPECT_FALSE(faulty.write(id, bytesOf("lost"))) << c.what;
        EXPECT_EQ(drafts.read(id), bytesOf("kept")) << c.what;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.privateRoot() / "drafts"), {}), 1) << c.what;
        ASSERT_EQ(home.logLines().size(), 1u) << c.what;
        EXPECT_EQ(home.logLines()[0].rfind("архив/drafts: объект не сохранился — " +
                                               std::string(platform::PlatformError::posix(c.error).what()),
                                           0),
                  0u)
            << home.logLines()[0];
    }
}

TEST_F(ArchiveStoreTest, AWriterKilledAtAnyStepLeavesTheOldObjectOrTheNewOne) {
    Uuid id = Uuid::random();
    ASSERT_TRUE(history.write(id, bytesOf("old")));
    FaultInjectingFileSystem dryRun;
    ASSERT_TRUE(
        (ArchiveStore{home.secrets, home.privateRoot(), "history", "history", dryRun}.write(id, bytesOf("new"))));
    const auto steps = dryRun.events().size();
    for (std::size_t step = 0; step < steps; ++step) {
        ASSERT_TRUE(history.write(id, bytesOf("old")));
        FaultInjectingFileSystem files;
        files.crashAfter(step);
        const ArchiveStore killed{home.secrets, home.privateRoot(), "history", "history", files};
        killed.write(id, bytesOf("new"));
        const auto read = history.read(id);
        EXPECT_TRUE(read == bytesOf("old") || read == bytesOf("new")) << step;
        // What a killed writer leaves behind is never listed as an object.
        EXPECT_EQ(entryIds(history.entries()), std::vector<Uuid>{id}) << step;
    }
}

TEST_F(ArchiveStoreTest, TemporaryFilesOfKilledWritersAreSweptAndLiveOnesKept) {
    using Operation = FaultInjectingFileSystem::Operation;
    // Two writes killed before their rename leave their temporary files behind.
    for (int i = 0; i < 2; ++i) {
        FaultInjectingFileSystem files;
        files.crashAt(Operation::rename);
        EXPECT_FALSE((ArchiveStore{home.secrets, home.privateRoot(), "history", "history", files}.write(Uuid::random(), bytesOf("lost"))));
    }
    const Uuid kept = Uuid::random();
    ASSERT_TRUE(history.write(kept, bytesOf("kept")));
    const auto folder = history.directory();
    // A writer still at work holds its temporary file; other names are not the store's leftovers.
    platform::files::TemporaryFile live(platform::files::FileSystem::standard(), history.fileFor(Uuid::random()), 0600);
    platform::files::writeAtomically(folder / "notes.tmp", "x");
    const auto temporaries = [&] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            count += entry.path().extension() == ".tmp" ? 1 : 0;
        return count;
    };
    ASSERT_EQ(temporaries(), 4u);

    home.clearLog();
    EXPECT_EQ(history.sweepTemporaryFiles(), 2u);
    EXPECT_EQ(temporaries(), 2u); // the live writer's and notes.tmp
    EXPECT_EQ(history.read(kept), bytesOf("kept"));
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"архив/history: убраны недописанные временные файлы: 2"});
    EXPECT_EQ(history.sweepTemporaryFiles(), 0u);
}

TEST_F(ArchiveStoreTest, ALinkAFifoADeviceOrAnOversizedFileInPlaceOfAnObjectIsRefusedAtOnce) {
    const Uuid kept = Uuid::random(), other = Uuid::random();
    ASSERT_TRUE(drafts.write(kept, bytesOf("kept")));
    ASSERT_TRUE(drafts.write(other, bytesOf("other")));
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string refusal;
    };
    const Case cases[] = {
        {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file (a folder, FIFO, socket or device)"},
        {"device link", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "a symbolic link, not followed"},
        // Even a link to one of the store's own objects is not followed.
        {"object link", [&](const auto& path) { std::filesystem::create_symlink(drafts.fileFor(other), path); },
         "a symbolic link, not followed"},
        {"sparse file",
         [](const auto& path) {
             std::ofstream{path};
             std::filesystem::resize_file(path, ArchiveStore::maximumObjectBytes + 1);
         },
         "larger than the limit of 268435456 bytes"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const Uuid id = Uuid::random();
        c.make(drafts.fileFor(id));
        expected.push_back("архив/drafts: объект " + id.string() + " не прочитан — " + c.refusal + ": " +
                           drafts.fileFor(id).string());
        home.clearLog();
        EXPECT_EQ(drafts.read(id), std::nullopt) << c.what;
        EXPECT_EQ(home.logLines(), std::vector<std::string>{expected.back()}) << c.what;
    }

    home.clearLog();
    const auto loaded = drafts.loadAll();
    EXPECT_EQ(loaded.payloads.size(), 2u);
    EXPECT_EQ(loaded.unreadable, 4);
    EXPECT_EQ(drafts.read(kept), bytesOf("kept"));
    EXPECT_EQ(drafts.read(other), bytesOf("other"));
    auto lines = home.logLines();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ArchiveStoreTest, ADataFolderThatIsALinkIsNeitherReadNorWrittenNorOpenedUp) {
    const Uuid id = Uuid::random();
    ASSERT_TRUE(history.write(id, bytesOf("record")));
    // Elsewhere: a folder holding a copy of the store's objects, open to others.
    const auto elsewhere = home.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
    std::filesystem::copy(history.directory(), elsewhere / "history");

    struct Case {
        std::filesystem::path linked;  // replaced by a link to `target`
        std::filesystem::path target;
        std::filesystem::path refused; // the folder named in the refusal
    };
    const auto root = home.privateRoot();
    const Case cases[] = {
        {root / "history", elsewhere / "history", root / "history"},
        {root, elsewhere, root},
    };
    for (const auto& c : cases) {
        std::filesystem::rename(c.linked, home.path() / "set-aside");
        std::filesystem::create_symlink(c.target, c.linked);
        const auto refusal = "the data folder is a symbolic link, not followed: " + c.refused.string();
        home.clearLog();

        EXPECT_TRUE(history.entries().empty());
        EXPECT_EQ(history.read(id), std::nullopt);
        EXPECT_FALSE(history.write(Uuid::random(), bytesOf("new")));
        EXPECT_FALSE(history.remove(id));
        EXPECT_EQ(home.logLines(), (std::vector<std::string>{
                                       "архив/history: папка не просмотрена — " + refusal,
                                       "архив/history: объект " + id.string() + " не прочитан — " + refusal,
                                       "архив/history: объект не сохранился — " + refusal,
                                       "архив/history: объект " + id.string() + " не удалился — " + refusal,
                                   }));
        EXPECT_EQ(modeOf(elsewhere), 0755u) << "the private root's permissions went through the link";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere / "history"), {}), 1);

        std::filesystem::remove(c.linked);
        std::filesystem::rename(home.path() / "set-aside", c.linked);
    }
    EXPECT_EQ(history.read(id), bytesOf("record"));
}

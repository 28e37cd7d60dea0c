/*
 * Exercises Vault, which turns a folder setting into a folder on disk, on top of a ParlixHome that
 * supplies the settings, the support folder and the vault. A blank setting stands for the standard
 * folder; other text is trimmed and taken as the chosen path. Asking for a folder creates it where
 * possible, while asking for the standard path only computes it. The chooser tests queue answers
 * in a fake chooser, then look at the stored setting, the recorded requests and the text on
 * stderr.
 */
#include "ParlixShell/Services/Vault.hpp"

#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/ui/FakeFileChooser.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/StderrCapture.hpp"

#include <gtest/gtest.h>

using parlix::Settings;
using parlix::Vault;
using parlix::VaultKind;
namespace fs = std::filesystem;

namespace {

class VaultTest : public ::testing::Test {
protected:
    // Writes an empty file, because only the name and the presence of the file matter to these
    // tests.
    void touch(const fs::path& path) { platform::files::writeAtomically(path, std::string_view("")); }
    fs::path standardDictations() const { return home.supportFolder() / "Dictations"; }
    testsupport::ParlixHome home;
};

// The raw value doubles as the settings key, so changing one would orphan the folder a user has
// already stored. Unknown and empty texts give nullopt and do not fall back to some kind.
TEST(VaultKind, RawValuesAreTheSettingsKeys) {
    for (auto kind : parlix::allVaultKinds)
        EXPECT_EQ(parlix::vaultKindFromRawValue(parlix::rawValue(kind)), kind);
    EXPECT_EQ(parlix::rawValue(VaultKind::tape), "tape_dir");
    EXPECT_EQ(parlix::vaultKindFromRawValue("notes"), std::nullopt);
    EXPECT_EQ(parlix::vaultKindFromRawValue(""), std::nullopt);
}

TEST_F(VaultTest, FolderIsTheTrimmedChoiceOrTheStandardOneAndIsCreated) {
    auto other = home.path() / "elsewhere/rec";
    // A value of blanks only counts as unset, "~" resolves to the fixture's home, and the space
    // and tab around a real path are dropped before use.
    const std::pair<std::string, fs::path> cases[] = {
        {"", standardDictations()},
        {"  \n", standardDictations()},
        {"~/Recordings", home.path() / "Recordings"},
        {" " + other.string() + "\t", other},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored);
        home.settings.set("dictation_dir", stored);
        EXPECT_EQ(home.vault.folder(VaultKind::dictation), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
    EXPECT_EQ(Vault::standard(VaultKind::tape), home.supportFolder() / "Voice Memos");
    EXPECT_FALSE(fs::exists(Vault::standard(VaultKind::tape)));
    EXPECT_EQ(home.vault.folder(VaultKind::notes), home.supportFolder() / "Notes");
}

// A plain file occupies the folder's name, so creating the folder must fail. The caller still gets
// the path and no exception, and counting orphans there gives zero.
TEST_F(VaultTest, AFolderThatCannotBeCreatedIsStillReturned) {
    fs::create_directories(home.supportFolder());
    touch(standardDictations()); // a file where the folder should be
    EXPECT_EQ(home.vault.folder(VaultKind::dictation), standardDictations());
    EXPECT_EQ(home.vault.orphanCount(), 0u);
}

TEST_F(VaultTest, ShortPathKeepsTheLastTwoPartsOfLongPaths) {
    // The home folder becomes "~" first and then the parts are counted. Three parts stay, as in
    // ~/Music/Takes; four are cut to the last two, so ~/Music/Takes/Old becomes …/Takes/Old. The
    // home prefix must end at a separator, or the sibling folder would turn into "~2/a".
    const std::pair<fs::path, std::string> cases[] = {
        {standardDictations(), "…/Parlix/Dictations"},
        {"/Volumes/Disk/Recordings", "/Volumes/Disk/Recordings"},
        {"/a/b/c/d", "…/c/d"},
        {home.path(), "~"},
        {home.path() / "Music/Takes", "~/Music/Takes"},
        {home.path() / "Music/Takes/Old", "…/Takes/Old"},
        {home.path().string() + "2/a", home.path().string() + "2/a"}, // a sibling of the home folder
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Vault::shortPath(path), expected) << path;
}

TEST_F(VaultTest, OrphansAreWavFilesOfTheStandardFolderOnly) {
    fs::create_directories(standardDictations());
    // Three of the six names have the extension .wav when case is ignored: a.WAV, b.wav and
    // .hidden.wav. A file named just "wav" has no extension at all.
    for (const char* name : {"a.WAV", "b.wav", "c.wave", ".hidden.wav", "wav", "d.mp3"}) {
        touch(standardDictations() / name);
    }
    EXPECT_EQ(home.vault.orphanCount(), 3u);
    home.settings.set("dictation_dir", "  ");
    EXPECT_EQ(home.vault.orphanCount(), 3u);
    // The files are still in the standard folder, but with another folder chosen the count is
    // zero.
    home.settings.set("dictation_dir", (home.path() / "chosen").string());
    EXPECT_EQ(home.vault.orphanCount(), 0u);
}

TEST_F(VaultTest, TheSheetRowShowsTheDictationFolderAndCreatesIt) {
    auto rows = home.vault.rows();
    EXPECT_EQ(rows, platform::Json::parse(R"([{"key": "dictation_dir", "title": "Dictations", "action": true,
                                               "valueLabel": "…/Parlix/Dictations"}])"));
    EXPECT_TRUE(fs::is_directory(standardDictations()));
}

TEST_F(VaultTest, ChoosingStoresTheFolderOrEmptyForTheStandardOne) {
    platform::ui::FakeFileChooser chooser;
    auto picked = home.path() / "Takes";
    chooser.willPick(picked);
    // The trailing slash must not hide that this is the standard folder; it is stored as an empty
    // string, which folder() reads as the standard one.
    chooser.willPick(standardDictations().string() + "/");
    {
        // The scope ends this capture before the next one starts.
        testsupport::StderrCapture log;
        ASSERT_TRUE(home.vault.choose(VaultKind::dictation, chooser));
        EXPECT_EQ(home.settings.string("dictation_dir", "-"), picked.string());
        EXPECT_NE(log.text().find("] папка «Dictations»: " + picked.string() + "\n"), std::string::npos);
    }
    testsupport::StderrCapture quiet;
    ASSERT_TRUE(home.vault.choose(VaultKind::dictation, chooser));
    // The "-" default tells an empty stored value from a missing one.
    EXPECT_EQ(home.settings.string("dictation_dir", "-"), "");

    auto requests = chooser.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].startFolder, standardDictations());
    EXPECT_EQ(requests[1].startFolder, picked); // starts where the last choice went
    EXPECT_EQ(requests[0].message, "Dictations");
    EXPECT_EQ(requests[0].prompt, "Recordings folder");
    EXPECT_EQ(requests[0].cancelLabel, "Cancel");
    EXPECT_TRUE(requests[0].canCreateFolders);
}

// Both outcomes return false, but a cancel leaves the log empty while a failure writes a line. The
// "unset" default shows that the key was never written, not even as an empty string.
TEST_F(VaultTest, ACancelledOrFailedChooserStoresNothing) {
    platform::ui::FakeFileChooser chooser;
    chooser.willCancel();
    chooser.willFail(std::make_exception_ptr(platform::PlatformError("ParlixUIErrorDomain", 1)));
    testsupport::StderrCapture log;
    EXPECT_FALSE(home.vault.choose(VaultKind::notes, chooser));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(home.vault.choose(VaultKind::notes, chooser));
    EXPECT_NE(log.text().find("выбор не открылся"), std::string::npos);
    EXPECT_EQ(home.settings.string("notes_dir", "unset"), "unset");
}

} // namespace

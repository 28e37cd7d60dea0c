/*
 * Checks the settings store: typed reads with defaults, whole-file writes and the trigger choice
 * built from several keys. The store holds its values in memory; a read is answered from there,
 * and set() changes the value and then writes everything to the file. Tests therefore put the file
 * in place before the first read, or build a second Settings over the same path to see what a
 * restart would find. The fixture's fileContent() parses the file itself, independently of the
 * store.
 */
#include "ParlixShell/Services/Settings.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using parlix::Settings;
using platform::Json;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    Json fileContent() const { return Json::parse(platform::files::readText(home.settingsFile())); }
    testsupport::ParlixHome home;
    // A reference into home, so home has to be declared before it.
    Settings& settings = home.settings;
};

TEST_F(SettingsTest, NoFileGivesEveryDefaultAndTheFifthMouseButton) {
    EXPECT_EQ(settings.string("model", "parakeet"), "parakeet");
    EXPECT_EQ(settings.integer("island_pill", 36), 36);
    EXPECT_EQ(settings.number("archive_open_until", 0), 0);
    EXPECT_TRUE(settings.boolean("archive_lock", true));
    EXPECT_EQ(settings.currentTrigger().label, "Mouse 5 →");
    // Checked after the reads above, which must be answered from the defaults alone.
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile())) << "reading must not create the file";
}

TEST_F(SettingsTest, MalformedFileReadsEmptyAndTheFirstWriteReplacesIt) {
    // In turn: a root that is an array, a cut-off object, a root that is a string, an empty file,
    // and an object with a byte that is not valid UTF-8. Each makes the whole content count as
    // empty, not just the bad part.
    for (const char* content : {"[1, 2]", "{\"model\": ", "\"text\"", "", "{\"model\": \"\xff\"}"}) {
        SCOPED_TRACE(content);
        home.writeSettings(content);
        // A new store for each content, because one that has already read the file would not look
        // at it again.
        Settings reread(home.settingsFile());
        EXPECT_EQ(reread.string("model", "parakeet"), "parakeet");
        reread.set("language", "ru");
        EXPECT_EQ(fileContent(), Json({{"language", "ru"}}));
    }
}

TEST_F(SettingsTest, AStoreMadeFromTextReadsItAsTheFileAndWritesTheFile) {
    // The file holds something else: the store must take the text, not read the file.
    struct Case {
        const char* text;
        const char* model;
        Json written;
    };
    // In the first row the values of the text survive the write and "language" joins them. The
    // other rows are unreadable as settings, so the written file holds "language" alone. In no row
    // may "base" from the file show up.
    for (const auto& [text, model, written] : {
             Case{R"({"model": "tiny", "island_pill": 20})", "tiny",
                  Json({{"model", "tiny"}, {"island_pill", 20}, {"language", "ru"}})},
             Case{"[1, 2]", "parakeet", Json({{"language", "ru"}})},
             Case{"{\"model\": ", "parakeet", Json({{"language", "ru"}})},
             Case{"{\"model\": \"\xff\"}", "parakeet", Json({{"language", "ru"}})},
             Case{"", "parakeet", Json({{"language", "ru"}})},
         }) {
        SCOPED_TRACE(text);
        home.writeSettings(R"({"model": "base"})");
        Settings fromText(home.settingsFile(), text);
        EXPECT_EQ(fromText.string("model", "parakeet"), model);
        fromText.set("language", "ru");
        EXPECT_EQ(fileContent(), written);
    }
}

TEST_F(SettingsTest, AFolderInPlaceOfTheFileReadsEmpty) {
    // A folder can exist at the path but cannot be read as a file; this must give the default, not
    // an error.
    std::filesystem::create_directories(home.settingsFile());
    EXPECT_EQ(settings.string("model", "parakeet"), "parakeet");
}

TEST_F(SettingsTest, TypedReadsTakeOnlyTheirOwnType) {
    home.writeSettings(R"({
        "text": "abc", "int": 37, "exact": 37.0, "fraction": 36.5, "quoted": "4", "flag": true,
        "one": 1, "zero": 0, "two": 2, "huge": 18446744073709551615, "negative": -5, "list": ["a"]
    })");
    struct Case {
        const char* key;
        std::string text;
        std::int64_t integer;
        double number;
        int boolean; // -1: the default (false here, so 2 tells defaults apart)
    };
    // A number with no fraction counts as an integer, so 37.0 reads as 37 while 36.5 gives the
    // default 99. The value of "huge" is 2^64 - 1, too large for a signed 64-bit integer but
    // readable as a double. For booleans, 1 and 0 are accepted beside true and false, but 2 is
    // not. Nothing is converted from a string: "4" is no number.
    const Case cases[] = {
        {"text", "abc", 99, -1, -1},   {"int", "-", 37, 37, -1},
        {"exact", "-", 37, 37, -1},    {"fraction", "-", 99, 36.5, -1},
        {"quoted", "4", 99, -1, -1},   {"flag", "-", 99, -1, 1},
        {"one", "-", 1, 1, 1},         {"zero", "-", 0, 0, 0},
        {"two", "-", 2, 2, -1},        {"huge", "-", 99, 18446744073709551615.0, -1},
        {"negative", "-", -5, -5, -1}, {"list", "-", 99, -1, -1},
        {"missing", "-", 99, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(settings.string(c.key, "-"), c.text);
        EXPECT_EQ(settings.integer(c.key, 99), c.integer);
        EXPECT_EQ(settings.number(c.key, -1), c.number);
        // Asking with both defaults proves that the default is returned: a value taken from the
        // file would give the same answer twice.
        if (c.boolean < 0) {
            EXPECT_FALSE(settings.boolean(c.key, false));
            EXPECT_TRUE(settings.boolean(c.key, true));
        } else {
            // The default is the opposite of the expected value, so returning it would fail the
            // check.
            EXPECT_EQ(settings.boolean(c.key, !c.boolean), c.boolean == 1);
        }
    }
}

TEST_F(SettingsTest, EveryWriteRewritesTheWholeFileSortedAndIndented) {
    home.writeSettings(R"({"zeta": [1], "mouse_button": "4"})");
    // Keys are set out of order and "zeta" was there before, so the result shows sorting as well
    // as keeping what was not touched. The slash in "x/y" must stay unescaped.
    settings.set("b", 1);
    settings.set("a", "x/y");
    settings.set("c", std::vector<std::string>{"alt", "cmd"});
    auto text = platform::files::readText(home.settingsFile());
    EXPECT_EQ(text, "{\n"
                    "  \"a\": \"x/y\",\n"
                    "  \"b\": 1,\n"
                    "  \"c\": [\n"
                    "    \"alt\",\n"
                    "    \"cmd\"\n"
                    "  ],\n"
                    "  \"mouse_button\": \"4\",\n"
                    "  \"zeta\": [\n"
                    "    1\n"
                    "  ]\n"
                    "}\n");
}

TEST_F(SettingsTest, HandEditsWhileRunningAreIgnoredAndThenOverwritten) {
    settings.set("language", "ru");
    // The store already has its values in memory, so this edit goes unseen. The next set() writes
    // the values in memory over it, and "hand" disappears.
    home.writeSettings(R"({"language": "de", "hand": true})");
    EXPECT_EQ(settings.string("language", ""), "ru");
    settings.set("model", "ggml-small-q5_1.bin");
    EXPECT_EQ(fileContent(), Json({{"language", "ru"}, {"model", "ggml-small-q5_1.bin"}}));
}

TEST_F(SettingsTest, AFailedWriteIsLoggedAndTheValueStaysInEffect) {
    // A regular file where the support folder should be makes every write fail.
    auto folder = home.supportFolder();
    // Only the parent is created, because the folder's own name must stay free for the file that
    // blocks it.
    std::filesystem::create_directories(folder.parent_path());
    platform::files::writeAtomically(folder, std::string_view("not a folder"));
    {
        testsupport::StderrCapture stderrCapture;
        settings.set("archive_lock", false);
        EXPECT_NE(stderrCapture.text().find("настройки: файл не записался"), std::string::npos);
    }
    EXPECT_FALSE(settings.boolean("archive_lock", true));
    std::filesystem::remove(folder);
    // With the blocker gone, this write succeeds and also carries "archive_lock", whose own write
    // failed: every write takes all values from memory.
    settings.set("language", "he");
    EXPECT_EQ(fileContent(), Json({{"archive_lock", false}, {"language", "he"}}));
}

TEST_F(SettingsTest, InvalidTextInAValueDoesNotBlockLaterWrites) {
    // The byte 0xff never occurs in valid UTF-8. What is stored for this key is left open; what
    // matters is that the next key still reaches the file.
    settings.set("input_device", std::string_view("Mic \xff"));
    settings.set("language", "ru");
    EXPECT_EQ(fileContent()["language"], "ru");
}

TEST_F(SettingsTest, StoredKeysSelectTheTriggerChoice) {
    // Two fallbacks are at work. A value of the wrong type, an empty modifier list or a list with
    // a non-string counts as missing and takes its default: button 4, or Space with ⌘ ⇧. A valid
    // value that fits no offered choice, such as button 7 or key code 3, gives the first choice,
    // "Mouse 4 ←". The order of the modifiers does not matter, and mouse_button is ignored while
    // the type is a key.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "Mouse 5 →"},
        {R"({"mouse_button": 3})", "Mouse 4 ←"},
        {R"({"mouse_button": 7})", "Mouse 4 ←"},
        {R"({"mouse_button": "4"})", "Mouse 5 →"},
        {R"({"trigger_type": "key"})", "⌘ ⇧ Space"},
        {R"({"trigger_type": "hotkey"})", "⌘ ⇧ Space"},
        {R"({"trigger_type": "key", "hotkey_code": 2, "hotkey_modifiers": ["shift", "cmd"]})", "⌘ ⇧ D"},
        {R"({"trigger_type": "key", "hotkey_code": 2, "hotkey_modifiers": []})", "⌘ ⇧ D"},
        {R"({"trigger_type": "key", "hotkey_modifiers": ["cmd", 1]})", "⌘ ⇧ Space"},
        {R"({"trigger_type": "key", "hotkey_modifiers": ["alt"]})", "⌥ Space"},
        {R"({"trigger_type": "key", "hotkey_modifiers": ["cmd", "alt"]})", "⌥ ⌘ Space"},
        {R"({"trigger_type": "key", "hotkey_code": 3})", "Mouse 4 ←"},
        {R"({"trigger_type": "key", "mouse_button": 4})", "⌘ ⇧ Space"},
    };
    for (const auto& [stored, label] : cases) {
        SCOPED_TRACE(stored);
        home.writeSettings(stored);
        EXPECT_EQ(Settings(home.settingsFile()).currentTrigger().label, label);
    }
}

TEST_F(SettingsTest, EveryTriggerChoiceRoundTrips) {
    for (const auto& option : Settings::triggerOptions()) {
        SCOPED_TRACE(option.label);
        // The choices are applied one after another to the same store, so each must also win over
        // the keys left by the one before.
        settings.applyTrigger(option.label);
        EXPECT_EQ(settings.currentTrigger(), option);
        EXPECT_EQ(Settings(home.settingsFile()).currentTrigger(), option); // and again from the file alone
    }
}

TEST_F(SettingsTest, ApplyingAHotkeyStoresItsKeysAndLeavesTheMouseButton) {
    settings.applyTrigger("Mouse 4 ←");
    settings.applyTrigger("⌥ ⌘ Space");
    // The button number 3 comes from the first call. The hotkey changes the type and adds its own
    // keys but leaves the number in place.
    EXPECT_EQ(
        fileContent(),
        Json(
            {{"trigger_type", "key"}, {"mouse_button", 3}, {"hotkey_code", 49}, {"hotkey_modifiers", {"alt", "cmd"}}}));
    auto before = platform::files::readText(home.settingsFile());
    // Labels must match exactly, including case. An unknown or empty label changes nothing, so the
    // file stays the same byte for byte.
    settings.applyTrigger("⌥ ⌘ space");
    settings.applyTrigger("");
    EXPECT_EQ(platform::files::readText(home.settingsFile()), before);
}

TEST(TriggerOptionTest, HotkeysAreShownWithTheDesktopsKeyNames) {
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"Mouse 4 ←", "Mouse 4 ←"},         {"Mouse 5 →", "Mouse 5 →"}, {"⌥ Space", "Alt+Space"},
        {"⌘ ⇧ Space", "Super+Shift+Space"}, {"⌘ ⇧ D", "Super+Shift+D"}, {"⌥ ⌘ Space", "Alt+Super+Space"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& option : Settings::triggerOptions())
        got.emplace_back(option.label, option.shownLabel());
    // Comparing whole lists also fixes the order and number of the choices. The stored label keeps
    // its symbols; only the shown one uses key names.
    EXPECT_EQ(got, shown);
}

TEST_F(SettingsTest, ReadersOnOtherThreadsSeeOnlyWrittenValues) {
    constexpr int writes = 40;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // Starts at the default, which a reader gets until the first write has happened.
            std::int64_t last = -1;
            while (!done) {
                auto value = settings.integer("counter", -1);
                // The writer only counts upwards, so a smaller value than the last one means that
                // an old state came back, and 40 or more was never written.
                if (value < last || value >= writes) ++bad;
                last = value;
            }
        });
    }
    for (int i = 0; i < writes; ++i)
        settings.set("counter", i);
    // Set after the last write, so that readers run during the writes; joining them before the
    // check makes the count in bad final.
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
    // The last value written is 39, and it must have reached the file as well as memory.
    EXPECT_EQ(fileContent()["counter"], writes - 1);
}

} // namespace

/*
 * Sends the messages a settings page would send through a complete DictationRig and checks what
 * comes of them. A posted message may change settings.json, write log lines, run scripts in the
 * page, ask the owner for confirmation or request the translation kit. The fixture starts the rig,
 * and its helpers hand out log lines and scripts once each, so a check sees what happened since
 * the one before. Answers from the owner and arrivals of the kit are triggered by hand, which lets
 * tests look at the state before and after. The last two tests build their own rig because their
 * setup must come before start().
 */
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "tests/ParlixShell/DictationRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlix;
using platform::Json;

namespace {

class SettingsActionsTest : public ::testing::Test {
protected:
    // Starting the rig produces scripts and log lines of its own. They are discarded here so that
    // the first check in a test sees only what the test caused.
    void SetUp() override {
        rig.start();
        rig.takeScripts();
        seen = rig.logLines().size();
    }

    // The page sends "set" with this key and value (JSON text; empty: no value).
    void set(const std::string& key, const std::string& value = "") {
        auto body = Json{{"action", "set"}, {"key", key}};
        // The value is parsed as JSON, so a string carries its own quotes: "\"ru\"" becomes ru and
        // "5" a number. An empty argument leaves the "value" field out altogether, which is how
        // plain rows are clicked.
        if (!value.empty()) body["value"] = Json::parse(value);
        rig.post(body.dump());
        // Runs the work the message queued, so that its effects can be checked as soon as set()
        // returns.
        rig.drain();
    }
    // Reads the file on disk rather than the settings in memory, so a value must really have been
    // written. Before the first write there is no file, and the empty object keeps contains() and
    // value() usable.
    Json stored() {
        auto file = rig.home.settingsFile();
        if (!std::filesystem::exists(file)) return Json::object();
        return Json::parse(platform::files::readText(file));
    }
    // Uses up the waiting scripts whether or not one matches. Two calls in a row therefore look at
    // different batches, and a second check on the same action would find nothing.
    bool scripted(const std::string& part) {
        auto scripts = rig.takeScripts();
        return std::ranges::any_of(scripts, [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
    // Returns the lines added since the last call and moves the mark: with seen at 3 and five
    // lines logged, it gives the last two and sets seen to 5. The min() keeps the start inside the
    // list if the log is ever shorter than the mark.
    std::vector<std::string> newLogLines() {
        auto lines = rig.logLines();
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                       lines.end());
        seen = lines.size();
        return fresh;
    }
    // Appending also works while the archive is locked; AHistoryRowAfterTheLockClosedAsksAgain
    // depends on that.
    HistoryRecord storedRecord(const std::string& text) {
        HistoryRecord record;
        record.text = text;
        record.at = std::chrono::system_clock::now();
        EXPECT_TRUE(rig.home.history.append(record));
        return record;
    }

    testsupport::DictationRig rig;
    std::size_t seen = 0;
};

} // namespace

TEST_F(SettingsActionsTest, EverySettingKeyStoresLogsAndRefreshesThePage) {
    struct Case {
        const char* key;
        const char* value;     // JSON; empty: none
        // May differ from the posted key: "translate_mode" is stored as "translate_to".
        const char* storedKey; // what settings.json then holds, or nullptr for unchanged
        Json storedValue;
        std::vector<std::string> log;
    };
    // The cases share one rig, so their order matters. The bad "language" values come after "ru"
    // and the bad "island_anchor" after "left_middle", which shows that they reset the stored
    // value to empty. Bad values for "record_mode", "model", "ui_language" and "archive_lock"
    // leave the file as it was. Choosing "parakeet" changes nothing because it is already the
    // model in use.
    const Case cases[] = {
        {"language", "\"ru\"", "language", "ru", {"язык распознавания: ru"}},
        {"language", "5", "language", "", {"язык распознавания: авто"}},
        {"language", "\"../../x\"", "language", "", {"язык распознавания: авто"}},
        {"record_mode", "\"hold\"", "record_mode", "hold", {"режим записи: hold"}},
        {"record_mode", "\"press\"", nullptr, {}, {}},
        {"model", "\"parakeet\"", nullptr, {}, {}},
        {"model", "\"../../etc/passwd\"", nullptr, {}, {}},
        {"translate_mode", "\"off\"", "translate_to", "", {"режим: расшифровка как сказано"}},
        {"ui_language", "\"xx\"", nullptr, {}, {}},
        {"ui_language", "\"de\"", "ui_language", "de", {"язык интерфейса: de"}},
        {"island_anchor", "\"left_middle\"", "island_anchor", "left_middle", {}},
        {"island_anchor", "\"nowhere\"", "island_anchor", "", {}},
        {"archive_lock", "\"yes\"", nullptr, {}, {}},
        {"no_such_row", "1", nullptr, {}, {"настройка «no_such_row» в этой сборке ещё не применяется"}},
    };
    for (const auto& c : cases) {
        auto before = stored();
        set(c.key, c.value);
        auto after = stored();
        if (c.storedKey) {
            // A missing key reads as JSON null, which is not equal to "", so a reset to empty
            // passes only if it was written.
            EXPECT_EQ(after.value(c.storedKey, Json()), c.storedValue) << c.key << " " << c.value;
        } else {
            EXPECT_EQ(after, before) << c.key << " " << c.value;
        }
        EXPECT_EQ(newLogLines(), c.log) << c.key << " " << c.value;
        // Holds for refused values and unknown keys too, so the page does not keep showing a
        // choice that was not taken.
        EXPECT_TRUE(scripted("setPrefs(")) << "the sheet is sent again after " << c.key;
    }
    // Neither the model already in use nor the path posing as a model name reached the engine.
    EXPECT_TRUE(rig.engineSwitches.empty());
}

TEST_F(SettingsActionsTest, TheLanguageReachesTheBadge) {
    set("language", "\"ru\"");
    EXPECT_TRUE(scripted("setLanguage('RU')"));
    set("translate_to", "\"de\"");
    ASSERT_EQ(rig.kitRequests.size(), 1u) << "the kit is fetched first";
    rig.kitPresent = true;
    // A kit request is kept as a callback, and calling it plays the moment the download ends.
    // kitPresent is set first so that the kit is found when the choice is taken up again. Until
    // then nothing is stored for the target.
    rig.kitRequests[0]();
    EXPECT_EQ(stored().at("translate_to"), "de");
    EXPECT_TRUE(scripted("setLanguage('RU→DE')"));
    EXPECT_EQ(newLogLines().back(), "режим: перевод → de");
}

TEST_F(SettingsActionsTest, OnlyTheLatestTargetChoiceApplies) {
    set("translate_to", "\"de\"");
    set("translate_to", "\"fr\"");
    ASSERT_EQ(rig.kitRequests.size(), 2u);
    rig.kitPresent = true;
    // The first request finishes although "fr" has been chosen since; its callback must not store
    // "de".
    rig.kitRequests[0]();
    EXPECT_FALSE(stored().contains("translate_to"));
    rig.kitRequests[1]();
    EXPECT_EQ(stored().at("translate_to"), "fr");

    // Switching translation off voids a request still waiting for the kit.
    rig.kitPresent = false;
    set("translate_mode", "\"on\"");
    set("translate_mode");
    rig.kitPresent = true;
    // "on" left a request waiting and the message without a value switched translation off. The
    // late callback must not bring the target back, so the stored value stays empty.
    rig.kitRequests.back()();
    EXPECT_EQ(stored().at("translate_to"), "");
}

TEST_F(SettingsActionsTest, EnglishWithWhisperNeedsNoKit) {
    // Just this one whisper file counts as present, which makes it an acceptable choice.
    rig.hasModel = [](const std::string& name) { return name == "ggml-small-q5_1.bin"; };
    rig.kitPresent = false;
    set("model", "\"ggml-small-q5_1.bin\"");
    EXPECT_EQ(rig.engineSwitches, std::vector<std::string>{"ggml-small-q5_1.bin"});
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"модель распознавания: ggml-small-q5_1.bin"});
    set("translate_mode", "\"on\"");
    EXPECT_TRUE(rig.kitRequests.empty());
    // No target was stored before, so switching translation on picks English. The whisper model
    // can translate into English by itself, and no kit request is made.
    EXPECT_EQ(stored().at("translate_to"), "en");
    set("model", "\"parakeet\"");
    EXPECT_EQ(rig.engineSwitches.back(), "parakeet");
    // The engine receives the stored value "parakeet", while the log shows the readable label.
    EXPECT_EQ(newLogLines().back(), "модель распознавания: Parakeet");
}

TEST_F(SettingsActionsTest, ChoosingTheFailedParakeetAgainRetriesIt) {
    // Without a failure, choosing the current model does nothing, as the table in
    // EverySettingKeyStoresLogsAndRefreshesThePage shows. A reported failure turns the same click
    // into a new attempt to load.
    rig.parakeetFailure = "битая модель";
    set("model", "\"parakeet\"");
    EXPECT_EQ(rig.engineSwitches, std::vector<std::string>{"parakeet"});
    EXPECT_TRUE(newLogLines().empty()) << "the setting did not change";
    EXPECT_FALSE(stored().contains("model"));
}

TEST_F(SettingsActionsTest, TheArchiveLockAsksTheOwnerToSwitchOff) {
    set("archive_lock", "false");
    // The lock is on although nothing is stored yet, so switching it off needs the owner's
    // consent.
    EXPECT_EQ(rig.owner->prompts(), 1);
    rig.owner->answer(false);
    rig.drain();
    // A refusal writes nothing, and the lock keeps its default.
    EXPECT_FALSE(stored().contains("archive_lock"));
    set("archive_lock", "false");
    rig.owner->answer(true);
    rig.drain();
    EXPECT_EQ(stored().at("archive_lock"), false);
    EXPECT_EQ(newLogLines().back(), "замок архива: выключен");
    // Back on: the archive starts closed again, without a prompt.
    set("archive_lock", "true");
    EXPECT_EQ(stored().at("archive_lock"), true);
    // The consent given a moment ago does not carry over: switching the lock on closes the archive
    // at once.
    EXPECT_FALSE(rig.home.gate.isOpen());
    // Both prompts came from the two attempts to switch the lock off.
    EXPECT_EQ(rig.owner->prompts(), 2);
}

TEST_F(SettingsActionsTest, HistoryRowsCopyInsertAndDelete) {
    // With the lock off the rows act at once instead of asking the owner.
    rig.home.settings.set("archive_lock", false);
    auto record = storedRecord("из истории");
    set("history_row:" + record.id.string(), "\"insert\"");
    EXPECT_EQ(rig.keys.pastes, 1);
    // The log counts characters, not bytes: "из истории" is nine letters and a space, so 10,
    // though it takes 19 bytes in UTF-8.
    EXPECT_EQ(newLogLines().back(), "из архива вставлено: 10 знаков");
    set("history_row:" + record.id.string(), "\"copy\"");
    // Still the one paste from the insert above: copying fills the clipboard and presses no keys.
    EXPECT_EQ(rig.keys.pastes, 1);
    EXPECT_EQ(rig.pasteboard.contents().at(platform::pasteboard::plainTextType), "из истории");
    EXPECT_EQ(newLogLines().back(), "из архива в буфер: 10 знаков");
    set("history_row:" + record.id.string(), "\"delete\"");
    EXPECT_FALSE(rig.home.history.find(record.id));
    EXPECT_EQ(newLogLines().back(), "история: запись удалена (заметка, если была, осталась)");
    EXPECT_TRUE(scripted(rig.home.i18n.t("history.deleted")));
    set("history_row:" + record.id.string(), "\"delete\"");
    // The record is already gone, so the page gets the error title instead of the "deleted" hint.
    EXPECT_TRUE(scripted(rig.home.i18n.t("note.error.title")));
    set("history_row:not-a-uuid", "\"delete\"");
    // Covers the second delete as well as the malformed id, since the log was last read after the
    // first delete.
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(SettingsActionsTest, AHistoryRowAfterTheLockClosedAsksAgain) {
    auto record = storedRecord("закрыто");
    set("history_row:" + record.id.string(), "\"copy\"");
    // The lock is on by default and nobody has opened the archive, so the click finds it closed.
    // The copy is dropped, and the clipboard holds no text afterwards.
    EXPECT_EQ(newLogLines().front(),
              "архив: замок закрылся, пока шторка была открыта — спрашиваю подтверждение заново, ничего не трогаю");
    EXPECT_FALSE(rig.pasteboard.contents().contains(platform::pasteboard::plainTextType));
    rig.owner->answer(true);
    rig.drain();
    // The owner's yes leads to the history sheet, where the row can be chosen again.
    EXPECT_EQ(rig.island->sheetOwnerId(), "history");
}

TEST_F(SettingsActionsTest, InsertLastRecordNeedsAnOpenArchiveAndARecord) {
    rig.post(R"({"action":"insert_last"})");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"вставка последней записи: архив под замком"});
    // This action does not ask the owner; a locked archive just ends it with a log line.
    EXPECT_EQ(rig.owner->prompts(), 0);
    rig.home.settings.set("archive_lock", false);
    rig.post(R"({"action":"insert_last"})");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"вставка последней записи: история пуста"});
    storedRecord("последняя");
    rig.post(R"({"action":"insert_last"})");
    // A result of 0 from rfind(…, 0) means the line starts with this text. The rest of the line is
    // left open.
    EXPECT_EQ(newLogLines().back().rfind("вставлена последняя запись, 9 знаков: ", 0), 0u);
    // A focused password field stops the insert before anything is pasted or copied.
    rig.accessibility.focused = platform::accessibility::FakeFocusedField{.role = "AXSecureTextField"};
    rig.post(R"({"action":"insert_last"})");
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"вставка последней записи: поле пароля — не вставляю и в буфер не кладу"});
    // The count stays at the one paste made before the password field got the focus.
    EXPECT_EQ(rig.keys.pastes, 1);
    rig.accessibility.focused.reset();
    // Now no field has the focus at all. The text cannot be pasted, so it is left in the
    // clipboard, and a hint tells the user to paste by hand.
    rig.accessibility.focusOnNothing = true;
    rig.post(R"({"action":"insert_last"})");
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"последняя запись в буфере: 9 знаков — в фокусе нет поля для "
                                                      "текста — текст оставлен в буфере обмена"});
    EXPECT_EQ(rig.keys.pastes, 1);
    EXPECT_EQ(rig.pasteboard.contents().at(platform::pasteboard::plainTextType), "последняя");
    EXPECT_TRUE(scripted(rig.home.i18n.t("insert.clipboard.manual")));
}

TEST_F(SettingsActionsTest, AClipboardThatRefusesIsNeverReportedAsACopy) {
    struct Case {
        const char* name;
        // Whether the Accessibility permission is granted, which decides between inserting and
        // merely copying.
        bool trusted;
        std::string body;     // what the page sends; history_row: is followed by the record's id
        std::string logStart; // the one log line starts so
        std::string logEnd;   // and ends so
    };
    rig.home.settings.set("archive_lock", false);
    auto record = storedRecord("последняя");
    // Builds the message for a click on the stored record's row. The result equals what set()
    // would post, but as text, so that it fits in the table beside the other bodies.
    auto row = [&](const char* action) {
        return Json{{"action", "set"}, {"key", "history_row:" + record.id.string()}, {"value", action}}.dump();
    };
    const std::string refused = "буфер обмена не принял текст";
    const Case cases[] = {
        {"the last record, with Accessibility", true, R"({"action":"insert_last"})",
         "последняя запись не вставлена: 9 знаков — ", refused + " — не вставляю"},
        {"the last record, without Accessibility", false, R"({"action":"insert_last"})",
         "последняя запись не скопирована: 9 знаков — ", refused},
        {"a history row copied", true, row("copy"), "из архива не скопировано: 9 знаков — ", refused},
        {"a history row inserted", true, row("insert"), "из архива не скопировано: 9 знаков — ", refused},
        {"a history row inserted without Accessibility", false, row("insert"), "из архива не скопировано: 9 знаков — ",
         refused},
    };
    rig.pasteboard.refuses = true;
    const std::string refusedHint = "setHint('" + rig.home.i18n.t("insert.clipboard.refused") + "')";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The permission is set anew for each case, and leftover scripts and log lines are thrown
        // away, because the checks below count exactly one of each.
        rig.accessibility.trusted = c.trusted;
        rig.takeScripts();
        newLogLines();
        rig.post(c.body);
        rig.drain();
        auto lines = newLogLines();
        ASSERT_EQ(lines.size(), 1u) << "the log says why once";
        EXPECT_TRUE(lines[0].starts_with(c.logStart)) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(c.logEnd)) << lines[0];
        std::vector<std::string> hints;
        // Keeps scripts that set a hint with text in it. A setHint('') merely clears the old hint
        // and must not count as a second message.
        std::ranges::copy_if(rig.takeScripts(), std::back_inserter(hints), [](const std::string& s) {
            return s.find("setHint('") != std::string::npos && s.find("setHint('')") == std::string::npos;
        });
        ASSERT_EQ(hints.size(), 1u);
        // Only the end is compared, as the script may carry other calls before the hint.
        EXPECT_TRUE(hints[0].ends_with(refusedHint)) << hints[0];
    }
    // A refused clipboard must mean no paste keys in any of the five cases; otherwise the target
    // field would receive whatever the clipboard held before.
    EXPECT_EQ(rig.keys.pastes, 0);
}

TEST_F(SettingsActionsTest, TheLanguageButtonStepsThroughTheList) {
    std::vector<std::string> seenCodes;
    // The list has 21 entries, counting automatic detection, and starts from that one. Press 1
    // gives "ru", press 21 (index 20) wraps round to the empty automatic value, and press 22 is
    // "ru" again.
    for (int i = 0; i < 22; ++i) {
        rig.post(R"({"action":"language"})");
        // The "?" stands in if nothing is stored, so a missing value cannot pass for the empty
        // automatic one.
        seenCodes.push_back(rig.home.settings.string("language", "?"));
    }
    EXPECT_EQ(seenCodes[0], "ru");
    EXPECT_EQ(seenCodes[1], "he");
    EXPECT_EQ(seenCodes[2], "en");
    EXPECT_EQ(seenCodes[20], "");
    EXPECT_EQ(seenCodes[21], "ru");
    // Each press logs one line, so index 20 belongs to the press that wrapped round.
    EXPECT_EQ(newLogLines()[20], "язык распознавания: авто");
}

TEST_F(SettingsActionsTest, PlacementRowsMoveBetweenPages) {
    rig.post(R"({"action":"prefs"})");
    set("island_place");
    EXPECT_EQ(rig.island->settingsPage(), "place");
    set("island_place_back");
    // The empty name is the page the sheet returns to. Neither row needs a value in its message.
    EXPECT_EQ(rig.island->settingsPage(), "");
}

TEST_F(SettingsActionsTest, HistoryOpenShowsTheWindowAfterTheUnlock) {
    set("history_open");
    // The archive is locked, so no window is made until the owner agrees.
    EXPECT_TRUE(rig.windows.made().empty());
    rig.owner->answer(true);
    rig.drain();
    ASSERT_EQ(rig.windows.made().size(), 1u);
    EXPECT_EQ(rig.windows.made()[0]->presented(), 1);
}

TEST_F(SettingsActionsTest, RowsThatOpenOrMoveSomething) {
    // The trigger: stored, applied and shown.
    set("trigger", "\"Mouse 4 ←\"");
    EXPECT_EQ(rig.home.settings.currentTrigger().label, "Mouse 4 ←");
    EXPECT_TRUE(scripted("setTriggerLabel('Mouse 4 ←')"));

    // A placement stepper moves the island and stores the new gap.
    auto gap = rig.home.settings.integer("island_gap", -1);
    // Gap and frame are both read before the click, to compare the stored number and the real
    // position afterwards. One "plus" moves the panel by 1.
    auto frame = rig.panel().frame();
    set("island_gap", "\"plus\"");
    EXPECT_NE(rig.home.settings.integer("island_gap", -1), gap);
    EXPECT_EQ(rig.panel().frame().y, frame.y + 1);

    // The folder row opens the chooser and stores the pick.
    auto folder = rig.home.path() / "Elsewhere";
    std::filesystem::create_directories(folder);
    // The pick must be arranged first, because set() runs the chooser to its end before it
    // returns.
    rig.chooser.willPick(folder);
    set("dictation_dir");
    EXPECT_EQ(stored().at("dictation_dir"), folder.string());

    // The legacy history is named in the log and hinted at.
    platform::files::writeAtomically(rig.home.supportFolder() / "history.json", std::string("[1, 2]"));
    // Drops the lines logged by the steps above, since the next check compares the complete list.
    newLogLines();
    set("history_legacy");
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"прежняя история: " + (rig.home.supportFolder() / "history.json").string()});
    EXPECT_TRUE(scripted(rig.home.i18n.t("archive.tab.history") + " · history.json"));

    // An unlock row opens the history sheet once the owner said yes.
    set("archive_unlock:history");
    // The sheet has to stay closed while the owner's answer is pending.
    EXPECT_FALSE(rig.island->isSheetOpen());
    rig.owner->answer(true);
    rig.drain();
    EXPECT_EQ(rig.island->sheetOwnerId(), "history");
    set("history_none");
    // The row shown for an empty history closes the sheet when clicked.
    EXPECT_FALSE(rig.island->isSheetOpen());
}

TEST(SettingsCommandRowTest, TheCommandRowShowsTheCommandAndItsClickOffersTheShortcutOrSaysHow) {
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "with an offer" : "without");
        testsupport::DictationRig rig;
        int offers = 0;
        // Both the command and the offer are put in place before start(), which is why this test
        // cannot use the fixture with its already started rig.
        rig.actions->triggerCommand = "/opt/parlix/bin/parlix --toggle";
        if (offered) rig.actions->offerShortcut = [&offers] { ++offers; };
        rig.start();
        auto rows = rig.parts().sheet().tree();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().at("key"), "trigger_command");
        EXPECT_EQ(rows.back().at("valueLabel"), "/opt/parlix/bin/parlix --toggle");
        // Clears the scripts from starting up, so that the hint searched for below can come only
        // from the click.
        rig.takeScripts();

        rig.post(Json{{"action", "set"}, {"key", "trigger_command"}}.dump());
        rig.drain();
        EXPECT_EQ(offers, offered ? 1 : 0);
        auto scripts = rig.takeScripts();
        auto hint = rig.home.i18n.t("trigger.command.hint");
        // The hint must appear exactly when there is no offer: a click either calls offerShortcut
        // once or explains the command, never both.
        EXPECT_EQ(std::ranges::any_of(scripts, [&](const std::string& s) { return s.find(hint) != std::string::npos; }),
                  !offered);
    }
}

TEST(SettingsTriggerRowTest, WhereTheTriggerTakesNoMouseButtonsTheRowOffersKeysAndSaysWhy) {
    struct Case {
        const char* language;
        const char* trigger;
        bool mouseButtons;
        // The expected label of the row, which may differ from the stored trigger: "⌘ ⇧ D" is
        // shown as "Super+Shift+D" where the desktop handles the keys.
        std::string shown;
    };
    const std::vector<std::string> keys = {"Alt+Space", "Super+Shift+Space", "Super+Shift+D", "Alt+Super+Space"};
    for (const auto& c : {
             Case{"en", "Mouse 5 →", false,
                  "Mouse 5 → · does not work here: the desktop's shortcuts take no mouse buttons — choose a key"},
             Case{"en", "⌘ ⇧ D", false, "Super+Shift+D · keys only: the desktop's shortcuts take no mouse buttons"},
             Case{"ru", "Mouse 5 →", false,
                  "Mouse 5 → · здесь не работает: сочетания рабочего стола не берут кнопки мыши — выбери клавишу"},
             Case{"ru", "⌘ ⇧ D", false,
                  "Super+Shift+D · только клавиши: сочетания рабочего стола не берут кнопки мыши"},
             Case{"en", "Mouse 5 →", true, "Mouse 5 →"},
         }) {
        SCOPED_TRACE(std::string(c.language) + ", " + c.trigger + (c.mouseButtons ? "" : ", keys only"));
        testsupport::DictationRig rig;
        // The event source, the language and the trigger are all set before start(), so the first
        // sheet is already built from them.
        rig.fakeEvents.setOffersMouseButtons(c.mouseButtons);
        rig.home.i18n.set(c.language);
        // The expected labels are fixed texts in one language, so a language that failed to load
        // should stop the test here.
        ASSERT_EQ(rig.home.i18n.currentCode(), c.language);
        rig.home.settings.applyTrigger(c.trigger);
        rig.start();
        auto rows = rig.parts().sheet().tree();
        auto row = std::ranges::find_if(rows, [](const Json& r) { return r.at("key") == "trigger"; });
        ASSERT_NE(row, rows.end());
        // The row keeps the stored trigger as its value, even one that does not work here; just
        // the label explains the problem.
        EXPECT_EQ(row->at("value"), c.trigger);
        EXPECT_EQ(row->at("valueLabel"), c.shown);
        std::vector<std::string> offered;
        for (const auto& option : row->at("options"))
            offered.push_back(option.at("label"));
        auto expected = keys;
        // Mouse buttons go in front of the keys: six options where they work, four where they do
        // not.
        if (c.mouseButtons) expected.insert(expected.begin(), {"Mouse 4 ←", "Mouse 5 →"});
        EXPECT_EQ(offered, expected) << "a mouse button is offered only where it works";
    }
}

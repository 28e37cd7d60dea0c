/*
 * Inserts dictated text through fakes for accessibility, the clipboard and the key poster, and
 * checks what text arrives, by which route, and what the clipboard holds afterwards. The focused
 * field decides whether to refuse, paste, write straight into the field or only leave a copy. The
 * space and capital come from the text left of the caret or, if the field shows none, from what
 * the Inserter remembers of its last insertion. A sure paste puts the user's text back five
 * seconds later, so tests move time with `queue.advance`. The Russian notes name the branch taken,
 * which is why they are compared too.
 */
#include "ParlixShell/Dictation/Inserter.hpp"

#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::accessibility::FakeFocusedField;
using platform::accessibility::TextFocus;
using platform::pasteboard::plainTextType;

namespace {

// By default the focused field is silent, so a test that sets no focus of its own exercises the
// memory of earlier insertions and not the reading of a field.
class InserterTest : public ::testing::Test {
protected:
    InserterTest() {
        accessibility.frontApplication = "Notes";
        accessibility.focused = FakeFocusedField{}; // a field that takes text and shows none of it
    }

    // A field whose value is `before`, with the caret at its end.
    void focusAfter(const std::string& before) {
        // The caret is counted in code points and not in bytes: for "Слово" it is 5, although the
        // text takes 10 bytes in UTF-8. The 0 after it means that nothing is selected.
        auto caret = static_cast<std::int64_t>(platform::unicode::codePointCount(before));
        accessibility.focused = FakeFocusedField{.selection = {{caret, 0}}, .value = before};
    }
    // What the last insertion put on the clipboard.
    std::string pasted() { return pasteboard.string(plainTextType).value_or("<none>"); }

    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::accessibility::FakeAccessibility accessibility;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    // Built from the fakes above and so declared after them. Its memory lasts for a whole test,
    // which is why some tests make an Inserter of their own.
    Inserter inserter{{accessibility, pasteboard, keys, queue}};
};

// The note is checked beside the payload because the payload can hide the choice: "42 items" after
// "Done." has no letter to raise, yet the note still says that a capital was chosen.
struct SpacingRow {
    std::string before;
    std::string text;
    std::string payload;
    std::string note;
};

} // namespace

// A space is added unless the left side is empty or ends in a blank, a line break or an opening
// mark, or the new text starts with "(" or "-". A capital follows a sentence end, a colon or a
// line break, and an empty or blank left side. Blanks are skipped when looking for the sentence
// end, so "Done. " gives "Next" without a second space. Raising one letter can lengthen the text:
// "ßig" becomes "SSig".
TEST_F(InserterTest, SpacingAndCapitalFromTheTextLeftOfTheCaret) {
    const std::string known = "слева есть текст → ";
    const SpacingRow rows[] = {
        {"Hello", "world", " world", known + "пробел, регистр как есть"},
        {"Done.", "next", " Next", known + "пробел, с заглавной"},
        {"Done!", "next", " Next", known + "пробел, с заглавной"},
        {"Done?", "next", " Next", known + "пробел, с заглавной"},
        {"Wait…", "next", " Next", known + "пробел, с заглавной"},
        {"Note:", "next", " Next", known + "пробел, с заглавной"},
        {"Done. ", "next", "Next", known + "без пробела, с заглавной"},
        {"", "hello", "Hello", "слева пусто → без пробела, с заглавной"},
        {"   ", "hi", "Hi", known + "без пробела, с заглавной"},
        {"see (", "hello", "hello", known + "без пробела, регистр как есть"},
        {"word ", "hello", "hello", known + "без пробела, регистр как есть"},
        {"line\n", "hello", "Hello", known + "без пробела, с заглавной"},
        {"line\r", "hello", "Hello", known + "без пробела, с заглавной"},
        {"word", "(aside)", "(aside)", known + "без пробела, регистр как есть"},
        {"Done.", "-dash", "-dash", known + "без пробела, с заглавной"},
        {"Конец.", "привет", " Привет", known + "пробел, с заглавной"},
        {"Слово", "привет", " привет", known + "пробел, регистр как есть"},
        {"Done.", "42 items", " 42 items", known + "пробел, с заглавной"},
        {"Ende.", "ßig", " SSig", known + "пробел, с заглавной"},
        {"«", "цитата", "цитата", known + "без пробела, регистр как есть"},
    };
    // One Inserter serves all rows and the clock stands still, so the rows also show that visible
    // text overrules the memory of the row before.
    for (const auto& row : rows) {
        SCOPED_TRACE("«" + row.before + "» + «" + row.text + "»");
        focusAfter(row.before);
        EXPECT_EQ(inserter.insert(row.text).note, row.note);
        EXPECT_EQ(pasted(), row.payload);
    }
}

// Five fields differ in what they reveal: a value with the caret inside, a caret beyond the end,
// text that can only be read by range, a caret at the very start, and a range read that fails.
TEST_F(InserterTest, LeftContextComesFromTheCaretOrARangeRead) {
    // The first 7 code points are "Первое.", so the text ends in a full stop at the caret. What
    // follows the caret, "второе" included, has no say in the spacing.
    accessibility.focused = FakeFocusedField{.selection = {{7, 3}}, .value = "Первое. второе"};
    EXPECT_EQ(inserter.insert("дальше").note, "слева есть текст → пробел, с заглавной") << "up to the caret only";
    EXPECT_EQ(pasted(), " Дальше");

    // The caret says 99 but the value has 4 characters. The left side is then all of "end.", hence
    // the space and the capital.
    accessibility.focused = FakeFocusedField{.selection = {{99, 0}}, .value = "end."};
    inserter.insert("x");
    EXPECT_EQ(pasted(), " X") << "a caret past the end stops at the end";

    // This field gives no value, only its text by range, so the Inserter has to make one range
    // read to learn what is on the left.
    accessibility.focused = FakeFocusedField{.selection = {{5, 0}}, .text = "Hello"};
    EXPECT_EQ(inserter.insert("world").note, "слева есть текст → пробел, регистр как есть");
    EXPECT_EQ(accessibility.rangeReads, 1);

    accessibility.focused = FakeFocusedField{.selection = {{0, 0}}, .text = "Hello"};
    EXPECT_EQ(inserter.insert("start").note, "слева пусто → без пробела, с заглавной");
    EXPECT_EQ(accessibility.rangeReads, 1) << "no read at the start of the field";

    // With neither a value nor a range to read, the field counts as silent. Only the start of the
    // note is compared, since the rest depends on the insertions made above.
    accessibility.focused = FakeFocusedField{.selection = {{5, 0}}, .text = "Hello", .rangeReadable = false};
    EXPECT_EQ(inserter.insert("world").note.substr(0, std::string("поле молчит").size()), "поле молчит");
}

// Walks through one run of insertions in which each step depends on the memory left by the step
// before, so the order of the rows matters.
TEST_F(InserterTest, FieldThatExposesNoTextFallsBackOnMemory) {
    struct Step {
        double after; // s since the previous step
        const char* app;
        std::string text;
        std::string payload;
        std::string note;
    };
    // A question mark raises the next text after 30 s in the same application. After 120 s the
    // space stays but the capital goes, although "sure." ended a sentence. Moving to Mail forgets
    // the line altogether. An unknown application keeps the space but never counts as a direct
    // continuation, so "still" stays small one second after "no app?".
    const Step steps[] = {
        {0, "Notes", "is it?", "is it?", "поле молчит, строка начата заново → без пробела, регистр как есть"},
        {30, "Notes", "yes", " Yes", "поле молчит, подряд, слева текст → пробел, с заглавной"},
        {30, "Notes", "sure.", " sure.", "поле молчит, подряд, слева текст → пробел, регистр как есть"},
        {120, "Notes", "later", " later", "поле молчит, слева текст → пробел, регистр как есть"},
        {1, "Notes", "end.\n", " end.\n", "поле молчит, подряд, слева текст → пробел, регистр как есть"},
        {30, "Mail", "other", "other", "поле молчит, строка начата заново → без пробела, регистр как есть"},
        {30, "", "no app?", " no app?", "поле молчит, слева текст → пробел, регистр как есть"},
        {1, "", "still", " still", "поле молчит, слева текст → пробел, регистр как есть"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        queue.advance(step.after);
        accessibility.frontApplication = step.app;
        EXPECT_EQ(inserter.insert(step.text).note, step.note);
        EXPECT_EQ(pasted(), step.payload);
    }

    // The role would make this a password field and the empty value a known line start. Without
    // trust neither can be read, and the insertion goes by memory as in a silent field.
    accessibility.trusted = false;
    accessibility.focused = FakeFocusedField{.selection = {{0, 0}}, .value = "", .role = "AXSecureTextField"};
    EXPECT_FALSE(inserter.isSecureField()) << "nothing is known without trust";
    EXPECT_EQ(inserter.insert("x").note.substr(0, std::string("поле молчит").size()), "поле молчит");
}

// Certain keys put the caret at a line start, while other typing and clicks take that away again.
// Keys pressed with Command change nothing.
TEST_F(InserterTest, TypingAndClicksMoveTheLineStart) {
    inserter.insert("word");
    EXPECT_FALSE(inserter.lineStart());
    for (std::uint16_t key : {36, 76, 48, 53}) {
        // The click clears the line start first, so each key has to set it by itself and can't
        // profit from the key before.
        inserter.noteClick();
        inserter.noteTyping(key, false);
        EXPECT_TRUE(inserter.lineStart()) << key;
    }
    inserter.noteTyping(0, true);
    EXPECT_TRUE(inserter.lineStart()) << "keys with Command are ignored";
    inserter.noteTyping(0, false);
    EXPECT_FALSE(inserter.lineStart());
    inserter.noteTyping(36, false);
    inserter.noteClick();
    EXPECT_FALSE(inserter.lineStart());
    // The typing and the click have not wiped the memory of "word": the next text still counts as
    // a direct continuation and gets its space.
    EXPECT_EQ(inserter.insert("next").note, "поле молчит, подряд, слева текст → пробел, регистр как есть");
}

// The times run like this: "one" is pasted at 0 s and "two" at 2 s. At 5 s the first restore finds
// a newer paste and leaves it alone; at 7 s the second one brings back "user text". The second
// insertion must therefore remember the user's text and not "one".
TEST_F(InserterTest, PasteMarksTheClipboardAndRestoresTheUsersTextAfterFiveSeconds) {
    pasteboard.copyFromOtherApplication("user text");
    inserter.insert("one");
    EXPECT_EQ(keys.pastes, 1);
    // The contents are compared as a whole, so the two marker types have to be there beside the
    // text and nothing else may be.
    EXPECT_EQ(pasteboard.contents(),
              (std::map<std::string, std::string>{
                  {plainTextType, "one"}, {Inserter::transientType, ""}, {Inserter::concealedType, ""}}));
    queue.advance(2);
    inserter.insert("two");
    queue.advance(3); // the first restore: the clipboard holds the second paste
    EXPECT_EQ(pasted(), " two");
    queue.advance(2);
    // The markers must be gone as well, since the text on the clipboard is the user's own again.
    EXPECT_EQ(pasteboard.contents(), (std::map<std::string, std::string>{{plainTextType, "user text"}}));
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A restore may only replace what the Inserter itself put there. The copy made at 1 s is not its
// own, so the restore due at 5 s leaves it.
TEST_F(InserterTest, ACopyWithinFiveSecondsSurvivesAndAnEmptyClipboardStaysEmpty) {
    inserter.insert("dictated");
    queue.advance(1);
    pasteboard.copyFromOtherApplication("copied meanwhile");
    queue.advance(5);
    EXPECT_EQ(pasted(), "copied meanwhile");

    // With nothing on the clipboard beforehand, restoring means emptying it, not leaving the
    // dictated text behind.
    platform::pasteboard::FakePasteboard empty;
    Inserter blank({accessibility, empty, keys, queue});
    blank.insert("dictated");
    EXPECT_EQ(empty.string(plainTextType), "dictated");
    queue.advance(5);
    EXPECT_TRUE(empty.contents().empty());
}

// In each case the text stays on the clipboard as the user's only copy, so no restore may follow.
// Without a text field it is kept exactly as dictated. In the case without key events the field is
// known and the text was already fitted to it, which gives " Dictated".
TEST_F(InserterTest, APasteThatCannotLandLeavesTheTextOnTheClipboard) {
    struct Case {
        const char* name;
        std::optional<FakeFocusedField> focused;
        bool focusOnNothing;
        bool keysWork;
        std::string note;
        std::string clipboard;
        // Has a default, so the cases that don't concern the window can leave it out.
        std::optional<TextFocus> window = {};
    };
    const std::string fieldSilent = "поле молчит, строка начата заново → без пробела, регистр как есть";
    const Case cases[] = {
        {"a focused button", FakeFocusedField{.role = "push button", .editable = false}, false, true,
         "в фокусе нет поля для текста — текст оставлен в буфере обмена", "dictated"},
        {"a window with nothing focused", std::nullopt, true, true,
         "в фокусе нет поля для текста — текст оставлен в буфере обмена", "dictated"},
        {"no key events", FakeFocusedField{.selection = {{5, 0}}, .value = "Done."}, false, false,
         "слева есть текст → пробел, с заглавной; вставить не вышло — текст оставлен в буфере обмена", " Dictated"},
        {"no active window: the desktop clicked", std::nullopt, false, true,
         "нет активного окна — текст оставлен в буфере обмена", "dictated", TextFocus::noWindow},
        {"the application's own window focused", FakeFocusedField{.selection = {{0, 0}}, .value = ""}, false, true,
         "в фокусе окно самого приложения — текст оставлен в буфере обмена", "dictated", TextFocus::ownWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Inserter for each case, so that its memory is empty and the last expectation can
        // tell whether the failed insertion was remembered.
        Inserter fresh({accessibility, pasteboard, keys, queue});
        accessibility.focused = c.focused;
        accessibility.focusOnNothing = c.focusOnNothing;
        accessibility.window = c.window;
        keys.works = c.keysWork;
        pasteboard.copyFromOtherApplication("user text");
        auto outcome = fresh.insert("dictated");
        EXPECT_FALSE(outcome.pasted);
        EXPECT_EQ(outcome.note, c.note);
        // Well beyond the five seconds, so a restore scheduled by mistake would have run by now.
        queue.advance(10);
        EXPECT_EQ(pasted(), c.clipboard) << "not restored: it is the copy the user pastes";
        EXPECT_EQ(pasteboard.string(Inserter::concealedType), "");
        // Nothing was inserted, so the next blind insertion starts from what was known before.
        accessibility.focused = FakeFocusedField{};
        accessibility.window.reset();
        keys.works = true;
        EXPECT_EQ(fresh.insert("next").note, fieldSilent);
    }
    // The five come from the five insertions of "next". The failed insertions add none, the one
    // whose key events did not work included.
    EXPECT_EQ(keys.pastes, 5) << "only the insertions into a field were pasted";
}

// Unlike a paste that can't land, a refused text is on neither the field nor the clipboard, so
// both flags of the outcome are false. The keys must stay untouched, and no restore may be queued.
TEST_F(InserterTest, AClipboardThatRefusesTheTextGetsNoPasteAndNoCopy) {
    struct Case {
        const char* name;
        std::optional<FakeFocusedField> focused;
        bool focusOnNothing;
        std::string note;
    };
    const Case cases[] = {
        {"a field", FakeFocusedField{.selection = {{5, 0}}, .value = "Done."}, false,
         "слева есть текст → пробел, с заглавной; буфер обмена не принял текст — не вставляю"},
        {"a window with nothing focused", std::nullopt, true,
         "в фокусе нет поля для текста; буфер обмена не принял текст — не вставляю"},
    };
    pasteboard.refuses = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accessibility.focused = c.focused;
        accessibility.focusOnNothing = c.focusOnNothing;
        auto outcome = inserter.insert("dictated");
        EXPECT_FALSE(outcome.pasted);
        EXPECT_FALSE(outcome.onClipboard);
        EXPECT_EQ(outcome.note, c.note);
    }
    EXPECT_FALSE(inserter.copyToClipboard("copied")) << "a copy the clipboard refused is not reported as made";
    EXPECT_EQ(keys.pastes, 0) << "a paste would bring what the clipboard held before";
    EXPECT_EQ(queue.pendingCount(), 0u) << "nothing of ours to restore over";
}

// The direct route needs two things together: a clipboard bound to the focus and a field that
// accepts an insertion. The three stages take away one condition at a time, and each of the last
// two falls back on the paste.
TEST_F(InserterTest, WhereTheClipboardCannotReachTheFieldTheTextGoesInAtTheCaret) {
    pasteboard.focusBound = true;
    pasteboard.copyFromOtherApplication("user text");
    // The change count also catches a clipboard that was written and then put back, which
    // comparing the text would miss.
    auto before = pasteboard.changeCount();
    accessibility.focused = FakeFocusedField{.selection = {{5, 0}}, .value = "Done.", .takesInsertion = true};
    auto outcome = inserter.insert("next");
    EXPECT_TRUE(outcome.pasted);
    EXPECT_EQ(outcome.note, "слева есть текст → пробел, с заглавной, прямо в поле");
    EXPECT_EQ(accessibility.inserted, std::vector<std::string>{" Next"}) << "spaced and capitalised as a paste";
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.changeCount(), before) << "no clipboard touched, nothing to restore";
    EXPECT_EQ(queue.pendingCount(), 0u);

    // A field that takes no such edit gets the paste, the best there is.
    accessibility.focused = FakeFocusedField{.selection = {{0, 0}}, .value = ""};
    EXPECT_TRUE(inserter.insert("again").pasted);
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(pasted(), "Again");

    // Where the clipboard reaches every application, the paste is used even when the field
    // could take the text directly.
    pasteboard.focusBound = false;
    accessibility.focused = FakeFocusedField{.selection = {{0, 0}}, .value = "", .takesInsertion = true};
    inserter.insert("third");
    EXPECT_EQ(keys.pastes, 2);
    // The single entry is the one from the first stage, so this text did not go in directly as
    // well as by paste.
    EXPECT_EQ(accessibility.inserted.size(), 1u);
}

// With no visible focus the keys are still sent, but the outcome is reported as blind and not as
// pasted. As nobody can tell whether the text arrived, the clipboard keeps it.
TEST_F(InserterTest, WhereNothingShowsTheFocusThePasteGoesBlindAndTheClipboardKeepsTheText) {
    accessibility.focused.reset(); // nothing accessible in front: a terminal, a toolkit without AT-SPI
    pasteboard.copyFromOtherApplication("user text");
    auto outcome = inserter.insert("dictated");
    EXPECT_FALSE(outcome.pasted) << "not a sure insertion";
    EXPECT_TRUE(outcome.blind);
    EXPECT_EQ(outcome.note, "поле молчит, строка начата заново → без пробела, регистр как есть; фокус не виден — "
                            "Ctrl+V вслепую, текст оставлен в буфере обмена");
    EXPECT_EQ(keys.pastes, 1) << "the window may still take it";
    queue.advance(10);
    EXPECT_EQ(pasted(), "dictated") << "not restored: it may be the only copy that reaches the field";
    // Ten seconds later the run still counts as unbroken, so the first blind paste was remembered.
    // Only the start is compared, as the blind remark follows it.
    EXPECT_EQ(inserter.insert("more").note.substr(0, std::string("поле молчит, подряд, слева текст").size()),
              "поле молчит, подряд, слева текст")
        << "a blind paste counts for the spacing of the next one";

    // Where the clipboard does not reach the window, the paste would bring what was there before.
    pasteboard.focusBound = true;
    EXPECT_FALSE(inserter.insert("kept").blind);
    // Two is the count reached with "more", so "kept" sent no keys. Its text waits on the
    // clipboard, with the space it got from the memory of "more".
    EXPECT_EQ(keys.pastes, 2);
    EXPECT_EQ(pasted(), " kept");
}

// An empty text and a password field are turned away before anything is written, which the
// unchanged change count proves at the end for all the attempts together.
TEST_F(InserterTest, RefusalsLeaveTheClipboardUntouched) {
    pasteboard.copyFromOtherApplication("secret");
    auto before = pasteboard.changeCount();
    EXPECT_EQ(inserter.insert("").note, "пусто — вставлять нечего");
    // A password field may say so in its role or only in its subrole, and either must be enough.
    for (auto field : {FakeFocusedField{.role = "AXSecureTextField"},
                       FakeFocusedField{.role = "AXTextField", .subrole = "AXSecureTextField"}}) {
        accessibility.focused = field;
        EXPECT_TRUE(inserter.isSecureField());
        EXPECT_EQ(inserter.insert("hunter2").note, "поле пароля — не вставляю");
    }
    accessibility.focused = FakeFocusedField{.role = "AXTextField"};
    EXPECT_FALSE(inserter.isSecureField());
    accessibility.focused.reset();
    EXPECT_FALSE(inserter.isSecureField());
    EXPECT_EQ(pasteboard.changeCount(), before);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// An explicit copy carries the same markers as a paste, but the user asked for it, so the older
// text does not come back even after 10 s.
TEST_F(InserterTest, CopyToClipboardSchedulesNoRestore) {
    pasteboard.copyFromOtherApplication("old");
    EXPECT_TRUE(inserter.copyToClipboard("text"));
    EXPECT_EQ(pasteboard.contents(),
              (std::map<std::string, std::string>{
                  {plainTextType, "text"}, {Inserter::transientType, ""}, {Inserter::concealedType, ""}}));
    queue.advance(10);
    EXPECT_EQ(pasted(), "text");
    EXPECT_EQ(keys.pastes, 0);
}

// The restore is still queued when its Inserter is destroyed. The clipboard was empty before, so a
// restore that ran would clear it; "gone" still being there shows that nothing was done.
TEST_F(InserterTest, ARestoreDueAfterTheInserterIsGoneDoesNothing) {
    {
        Inserter shortLived({accessibility, pasteboard, keys, queue});
        shortLived.insert("gone");
    }
    queue.advance(5);
    EXPECT_EQ(pasted(), "gone");
}

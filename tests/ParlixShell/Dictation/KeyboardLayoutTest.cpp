/*
 * Checks how KeyboardLayout describes the current keyboard layout with a short badge and how it
 * moves on to the next one, using a fake list of input sources. The badge comes from the first
 * language, or from the id if the language is of no use. Switching goes round the selectable
 * keyboard layouts in list order, and a choice the system refuses gives no result.
 */
#include "ParlixShell/Dictation/KeyboardLayout.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::inputsources::FakeInputSources;
using platform::inputsources::InputSource;
using platform::inputsources::keyboardInputSourceCategory;

namespace {

// An empty name is turned into no name at all, which lets a test reach the fallback on the id. The
// source can be selected as it comes; tests that need another kind change the field afterwards.
InputSource keyboard(std::string id, std::vector<std::string> languages = {}, std::string name = "") {
    return {
        std::move(id),       name.empty() ? std::nullopt : std::optional(name), keyboardInputSourceCategory, true, true,
        std::move(languages)};
}

} // namespace

// Only the first language counts, so "uk" before "ru" gives "УК", and region and letter case are
// ignored. A language that is empty or one letter long is passed over in favour of the last dotted
// part of the id: "Hebrew" gives "HE". An id part without letters, such as "42", leaves "?".
TEST(KeyboardLayoutTest, BadgeTable) {
    struct Row {
        std::vector<std::string> languages;
        std::string id;
        std::string badge;
    };
    const Row rows[] = {
        {{"ru"}, "xkb.layout.ru", "РУ"},
        {{"uk", "ru"}, "xkb.layout.ua", "УК"},
        {{"be"}, "xkb.layout.by", "БЕ"},
        {{"nb"}, "xkb.layout.no", "NO"},
        {{"nn"}, "xkb.layout.no-nynorsk", "NO"},
        {{"cs"}, "xkb.layout.cz", "CZ"},
        {{"de"}, "xkb.layout.de", "DE"},
        {{"pt-BR"}, "xkb.layout.br", "PT"},
        {{"EN-us"}, "xkb.layout.us", "EN"},
        {{}, "xkb.layout.dvorak", "DV"},
        {{}, "xkb.layout.us-3l", "US"},
        {{"x"}, "com.example.keylayout.Hebrew", "HE"},
        {{""}, "plainid", "PL"},
        {{}, "xkb.layout.42", "?"},
        {{}, "", "?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(KeyboardLayout::badge(row.languages, row.id), row.badge);
    }
}

TEST(KeyboardLayoutTest, CurrentNeedsAnIdAndFallsBackOnItForTheName) {
    FakeInputSources sources;
    KeyboardLayout layout(sources);
    EXPECT_FALSE(layout.current().has_value());
    sources.sources = {keyboard("xkb.layout.ru", {"ru"}, "Russian"), keyboard("xkb.layout.us", {"en"})};
    sources.currentID = "xkb.layout.ru";
    EXPECT_EQ(layout.current(), (KeyboardLayout::Layout{"xkb.layout.ru", "Russian", "РУ"}));
    sources.currentID = "xkb.layout.us";
    EXPECT_EQ(layout.current()->name, "xkb.layout.us");
    // A source with an empty id really is in the list, so it is the empty id that makes current()
    // return nothing and not a failed search.
    sources.sources.push_back(keyboard("", {"de"}));
    sources.currentID = "";
    EXPECT_FALSE(layout.current().has_value());
}

// The order is a.us, a.ru, a.de and round again. The palette drops out by its category and the
// input method because it can't be selected. If the current source is not part of the round, or
// there is none, the switch starts at a.us.
TEST(KeyboardLayoutTest, SelectNextRotatesThroughSelectableKeyboardLayoutsOnly) {
    FakeInputSources sources;
    auto palette = keyboard("com.example.palette");
    palette.category = "TISCategoryPaletteInputSource";
    auto inputMethod = keyboard("com.example.im", {"ja"});
    inputMethod.isSelectCapable = false;
    sources.sources = {keyboard("a.us", {"en"}), palette, keyboard("a.ru", {"ru"}), inputMethod,
                       keyboard("a.de", {"de"})};
    KeyboardLayout layout(sources);
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {"a.ru", "a.de"}, {"a.de", "a.us"}, {"a.us", "a.ru"}, {"com.example.im", "a.us"}, {std::nullopt, "a.us"}};
    for (const auto& [from, to] : rows) {
        SCOPED_TRACE(from.value_or("none"));
        sources.currentID = from;
        auto next = layout.selectNext();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->id, to);
        EXPECT_EQ(sources.currentID, to);
    }
    sources.refusesSelection = true;
    EXPECT_FALSE(layout.selectNext().has_value());
}

TEST(KeyboardLayoutTest, WithOneLayoutNothingChanges) {
    FakeInputSources sources;
    sources.sources = {keyboard("a.ru", {"ru"})};
    sources.currentID = "a.ru";
    sources.refusesSelection = true; // would fail if anything were selected
    KeyboardLayout layout(sources);
    EXPECT_EQ(layout.selectNext(), (KeyboardLayout::Layout{"a.ru", "a.ru", "РУ"}));
}

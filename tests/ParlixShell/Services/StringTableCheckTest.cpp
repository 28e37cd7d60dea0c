/*
 * Feeds pairs of JSON text tables to StringTableCheck::problems and compares the complaint lines
 * it returns with the expected list, exactly and in order. The first argument is reported as
 * strings.json and the second as pending-strings.json. A shared language header and a good pair of
 * tables come first, so a faulty case spells out little more than the part it breaks. An empty
 * list means that the pair passed.
 */
#include "ParlixShell/Services/Check/StringTableCheck.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using parlix::StringTableCheck;
using Lines = std::vector<std::string>;

namespace {

// Three languages; "title" in all of them, "two" in English and Russian only.
const std::string languages = R"("languages": [{"code": "en", "name": "English"}, {"code": "ru", "name": "Русский"},
                                               {"code": "de", "name": "Deutsch"}])";
// Takes the inside of the strings object without its braces, so fragments can be joined with a
// comma. The result is plain text, which lets a case write one key twice; a map built here would
// have dropped the duplicate.
std::string mainTable(const std::string& strings) { return "{" + languages + R"(, "strings": {)" + strings + "}}"; }
const std::string goodStrings = R"("title": {"en": "Hi {name}", "ru": "Привет {name}", "de": "Hallo {name}"},
                                   "two": {"en": "Tape", "ru": "Диктофон"})";
// The second table is a bare object of keys: it declares no languages and has no "strings" member.
const std::string goodSecond = R"({"mic.opening": {"en": "Opening…", "ru": "Открываю…"}})";

} // namespace

TEST(StringTableCheck, WellFormedTablesPass) {
    EXPECT_EQ(StringTableCheck::problems(mainTable(goodStrings), goodSecond), Lines{});
}

TEST(StringTableCheck, EveryKeyInEveryLanguageIsChecked) {
    // The list of problems is the whole expected output, so an extra complaint fails a case just
    // as a missing one does.
    struct Case {
        const char* fault;
        std::string main;
        std::string second;
        Lines problems;
    };
    const std::string two = R"("two": {"en": "Tape", "ru": "Диктофон"})";
    // One fault can yield several lines: "half" has en and de, so it lacks Russian and is also
    // neither complete nor the permitted pair. A language entry without a name does not count as
    // declared, which is why the malformed case also reports en.
    const Case cases[] = {
        {"a dropped placeholder",
         mainTable(R"("title": {"en": "Hi {name}", "ru": "Привет", "de": "Hallo {name}"},)" + two),
         goodSecond,
         {"strings.json: title [ru]: placeholders none, English has {name}"}},
        {"one language missing",
         mainTable(R"("title": {"en": "Hi {name}", "ru": "Привет {name}"},
                                              "three": {"en": "a", "ru": "б", "de": "c"}, "half": {"en": "a", "de": "c"})"),
         goodSecond,
         {"strings.json: half: needs an English and a Russian text",
          "strings.json: half: has some languages but not all (only English and Russian may stand alone)"}},
        {"an undeclared language",
         mainTable(R"("two": {"en": "Tape", "ru": "Диктофон", "fr": "Bande"})"),
         goodSecond,
         {"strings.json: two [fr]: not an interface language",
          "strings.json: two: has some languages but not all (only English and Russian may stand alone)"}},
        {"blank, multi-line and non-text",
         mainTable(R"("two": {"en": " ", "ru": "a\nb"}, "x": {"en": 1, "ru": "б"})"),
         goodSecond,
         {"strings.json: two [en]: blank", "strings.json: two [ru]: holds a control character",
          "strings.json: x [en]: not a text"}},
        {"text that ends the literal",
         mainTable(R"("two": {"en": "a)json\"b", "ru": "б"})"),
         goodSecond,
         {"strings.json: two [en]: holds )json\""}},
        {"a key written twice", mainTable(two + "," + two), goodSecond, {"strings.json: strings two: written twice"}},
        {"the second table shares a key or adds a language",
         mainTable(goodStrings),
         R"({"two": {"en": "Tape", "ru": "Диктофон"}, "mic": {"en": "Mic", "ru": "Мик", "de": "Mik"}})",
         {"pending-strings.json: mic [de]: not an interface language",
          "pending-strings.json: two: also in strings.json"}},
        {"malformed documents",
         R"({"languages": [{"code": "en"}], "strings": []})",
         "[",
         {"strings.json: a language without a code or a name: {\"code\":\"en\"}",
          "strings.json: language en is not declared", "strings.json: language ru is not declared",
          "strings.json: \"strings\" is not an object of keys", "pending-strings.json: not valid JSON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(StringTableCheck::problems(c.main, c.second), c.problems);
    }
}

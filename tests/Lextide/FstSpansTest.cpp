#include "Lextide/src/fst/engine.hpp"
#include "Lextide/src/fst/mod.hpp"
#include "Lextide/src/fst/spans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lextide::fst {
namespace {

std::vector<std::string> spansOf(std::string_view text) {
    const auto spans = spans::classify_spans(text);
    return {spans.begin(), spans.end()};
}

TEST(FstSpans, CutAfterMarksAndBetweenWords) {
    struct Case {
        std::string_view text;
        std::vector<std::string> spans;
    };
    for (const auto& [text, spans] : {
             Case{"", {""}},
             Case{"  ", {"  "}},
             Case{"word", {"word"}},
             Case{" It rained. Then, snow!\n\tYes? 5 ", {" It rained.", "Then,", "snow!", "Yes?", "5 "}},
             Case{"a;b c: 5", {"a;b c:", "5"}},
             // A digit after . or , may continue a token: a date, a year after its day; but not
             // after a full stop that follows no letter.
             Case{"Jan. 5, 2020 and 3. 4", {"Jan. 5, 2020 and 3.", "4"}},
             Case{"at 5. 3 and a/5. 3 and (. 5 and it. 3", {"at 5.", "3 and", "a/5.", "3 and (.", "5 and", "it. 3"}},
             // A mark inside a word, or white space before the mark, is no cut.
             Case{"3.14 x .y ,z", {"3.14 x .y ,z"}},
             Case{"end.  ", {"end.  "}},
             Case{"a.\xC2\xA0" "b. \xE2\x80\x94", {"a.\xC2\xA0" "b.", "\xE2\x80\x94"}},
             // Words of three letters or more, alone, before a letter.
             Case{"paid for an ox", {"paid", "for", "an ox"}},
             Case{"1st January 5 km 1 sq ft of it caf\xC3\xA9 x",
                  {"1st January 5 km 1 sq ft of it caf\xC3\xA9 x"}},
             Case{"Hello  \n world 5", {"Hello", "world 5"}},
         }) {
        EXPECT_EQ(spansOf(text), spans) << text;
    }
}

// The classify output of a whole text is that of its spans joined by one space, for every
// language: the grammars hold the builder's promise that no token spans a cut.
TEST(FstSpans, SpansClassifyAsTheWholeText) {
    const std::string text =
        "Dr. Smith paid $5.50, then left. On Jan. 5, 2020 at 3:00 p.m. he came! The 1st, 2020? "
        "Yes; 3.14 km: 25\xC2\xB0" "C. 1 000 \xE2\x82\xAC, 5 \xE2\x82\xAC. 2024-03-05. 05.03.2024, 5/3/2024! "
        "\xE4\xBE\xA1\xE6\xA0\xBC\xE3\x81\xAF" "500\xE5\x86\x86\xE3\x81\xA7\xE3\x81\x99. \xC2\xA5" "5, $2.5M. "
        "(a) \"b.\" c. 1,000,000 and 101st, Jan 1st 2020, 10:30 am; \xE2\x82\xB9" "5. 1st January 2020 "
        "the 5 sq ft and 3 km of cable, 2.5 million people paid for 3/4 of it; Sept. 30 was the day. 3/4 a/b. 3/4 at 5. 6 km.";
    for (const auto id : {GrammarId::deClassify, GrammarId::enClassify, GrammarId::esClassify, GrammarId::frClassify,
                          GrammarId::hiClassify, GrammarId::jaClassify, GrammarId::zhClassify}) {
        const auto& classify = grammar(id);
        std::string joined;
        for (const auto span : spans::classify_spans(text)) {
            const auto tagged = engine::apply(classify, span);
            ASSERT_TRUE(tagged) << span;
            joined += (joined.empty() ? "" : " ") + *tagged;
        }
        EXPECT_EQ(engine::apply(classify, text), joined) << static_cast<int>(id);
    }
}

} // namespace
} // namespace lextide::fst

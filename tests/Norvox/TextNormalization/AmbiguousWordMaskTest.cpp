#include "Norvox/TextNormalization/AmbiguousWordMask.hpp"
#include "platform/naturallanguage/FakeLexicalClassTagger.hpp"

#include <gtest/gtest.h>

using norvox::AmbiguousWordMask;
using platform::naturallanguage::FakeLexicalClassTagger;
using platform::naturallanguage::LexicalClass;

namespace {

class AmbiguousWordMaskTest : public testing::Test {
protected:
    AmbiguousWordMaskTest() {
        tagger.tag("dash", LexicalClass::noun);
        tagger.tag("Period", LexicalClass::verb);
        tagger.tag("slash", LexicalClass::other);
    }
    FakeLexicalClassTagger tagger;
};

} // namespace

TEST_F(AmbiguousWordMaskTest, HidesOrdinaryUsesWithTheFirstFreePlaceholders) {
    auto mask = AmbiguousWordMask::apply("a dash then  Period", tagger);
    EXPECT_EQ(mask.text(), "a \uE000 then \uE001");
    EXPECT_EQ(mask.restore("A \uE000, then \uE001 \uE000"), "A dash, then Period dash");

    // Placeholders the text already holds are skipped, and such characters come back intact.
    mask = AmbiguousWordMask::apply("\uE000 a dash \uE002", tagger);
    EXPECT_EQ(mask.text(), "\uE000 a \uE001 \uE002");
    EXPECT_EQ(mask.restore(mask.text()), "\uE000 a dash \uE002");
}

TEST_F(AmbiguousWordMaskTest, AsksOnceForEachDistinctPiece) {
    // Every use of a piece is judged at its first occurrence, so one question answers them all;
    // asking once per use made a long text of one word cost its length squared.
    const auto mask = AmbiguousWordMask::apply("a dash and a dash and a dash", tagger);
    EXPECT_EQ(tagger.asked(), std::vector<std::string>{"dash"});
    EXPECT_EQ(mask.text(), "a \uE000 and a \uE001 and a \uE002");
    EXPECT_EQ(mask.restore("\uE002 \uE001 \uE000"), "dash dash dash");
    // Bytes that only begin like a placeholder, and invalid ones, come back as they were.
    EXPECT_EQ(mask.restore("\xEE\x80 \uE000\xFF"), "\xEE\x80 dash\xFF");
}

TEST_F(AmbiguousWordMaskTest, KeepsWhatTheNormaliserShouldSee) {
    struct Case {
        const char* text;
        const char* masked;
    };
    for (const auto& [text, masked] : {
             Case{"dash", "dash"},                         // one piece: never hidden
             Case{"a dash, then", "a dash, then"},         // "dash," is no ambiguous word
             Case{"a  slash  b", "a slash b"},             // another tag: kept, spaces reduced
             Case{"no  such   words", "no  such   words"}, // nothing ambiguous: kept exactly
             Case{"a period", "a period"},                 // no tag
         }) {
        EXPECT_EQ(AmbiguousWordMask::apply(text, tagger).text(), masked) << text;
    }
    // The tagger is asked only about ambiguous pieces of texts of two pieces or more.
    EXPECT_EQ(tagger.asked(), (std::vector<std::string>{"slash", "period"}));
}

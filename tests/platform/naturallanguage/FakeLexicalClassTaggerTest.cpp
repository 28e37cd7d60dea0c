/*
 * Checks that the fake tagger looks up words in a table filled by tag(), matching case exactly,
 * and records the word of each question in order, found or not.
 */
#include "platform/naturallanguage/FakeLexicalClassTagger.hpp"

#include <gtest/gtest.h>

using platform::naturallanguage::FakeLexicalClassTagger;
using platform::naturallanguage::LexicalClass;

TEST(FakeLexicalClassTagger, AnswersFromItsTableAndRemembersTheQuestions) {
    FakeLexicalClassTagger tagger;
    tagger.tag("dash", LexicalClass::noun);
    EXPECT_EQ(tagger.tagOfWordAt("a dash", 2), LexicalClass::noun);
    EXPECT_EQ(tagger.tagOfWordAt("a Dash", 2), std::nullopt);
    EXPECT_EQ(tagger.tagOfWordAt("a dash", 0), std::nullopt);
    EXPECT_EQ(tagger.asked(), (std::vector<std::string>{"dash", "Dash", "a"}));
}

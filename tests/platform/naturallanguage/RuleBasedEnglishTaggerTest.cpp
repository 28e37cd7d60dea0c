/*
 * Checks that a word is tagged by the word before it: noun after an article or possessive, verb
 * after "to" or a modal verb, and otherwise no tag. Positions are byte offsets into the text and
 * have to point at the first byte of a word. The tagger is const and one instance serves a whole
 * table.
 */
#include "platform/naturallanguage/RuleBasedEnglishTagger.hpp"

#include <gtest/gtest.h>

using platform::naturallanguage::LexicalClass;
using platform::naturallanguage::RuleBasedEnglishTagger;

TEST(RuleBasedEnglishTagger, TagsByTheWordBefore) {
    struct Case {
        const char* text;
        const char* word; // its first occurrence is asked about
        std::optional<LexicalClass> tag;
    };
    const RuleBasedEnglishTagger tagger;
    // "CAN" shows that case is ignored in the word before, and "the, dash" that a comma between
    // the two words does not separate them.
    for (const auto& [text, word, tag] : {
             Case{"add a dash of salt", "dash", LexicalClass::noun},
             Case{"The period ended", "period", LexicalClass::noun},
             Case{"it was my period", "period", LexicalClass::noun},
             Case{"John's dash was fast", "dash", LexicalClass::noun},
             Case{"I have to dash", "dash", LexicalClass::verb},
             Case{"you CAN dash off now", "dash", LexicalClass::verb},
             Case{"the, dash", "dash", LexicalClass::noun},
             Case{"wait dash no", "dash", std::nullopt},
             Case{"dash", "dash", std::nullopt},
             Case{"end of sentence period", "period", std::nullopt},
         }) {
        const std::string_view view(text);
        EXPECT_EQ(tagger.tagOfWordAt(view, view.find(word)), tag) << text;
    }
}

TEST(RuleBasedEnglishTagger, OnlyTheStartOfAWordHasATag) {
    const RuleBasedEnglishTagger tagger;
    EXPECT_EQ(tagger.tagOfWordAt("a dash", 3), std::nullopt);  // inside "dash"
    EXPECT_EQ(tagger.tagOfWordAt("a dash", 1), std::nullopt);  // a space
    EXPECT_EQ(tagger.tagOfWordAt("a dash", 99), std::nullopt); // past the end
    // The accented letters take two bytes each in UTF-8 and still count as letters of a word,
    // which is a noun here because of the "a" before it.
    EXPECT_EQ(tagger.tagOfWordAt("a d\u00E9j\u00E0", 2), LexicalClass::noun);
}
